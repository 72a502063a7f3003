// The registered-channel store: registered channels, their operator and voice
// lists and their ban lists in `main.sqlite`, handed out as one snapshot plus
// a ban map. Every change of the definitions is a revision-guarded
// BEGIN IMMEDIATE transaction (the caller passes the revision its change is
// based on); only the ban-list replacement neither checks nor raises it.
// Blocking: call from blocking-pool threads only. Each call opens its own
// connection; the store holds no lock and shares nothing between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_error.h"
#include "channels/registered_channel.h"
#include "persistence/main_database.h"

namespace brellix::channels {

// A plain value, copied into each blocking task. `allow_two_byte_username`
// is the setting as it was when the handle was made.
struct RegisteredChannelStore {
  persistence::MainDatabase database;
  bool allow_two_byte_username = false;
};

// Channel key to that channel's bans in their order; channels without bans
// have no entry.
using ChannelBanMap = std::map<std::string, std::vector<std::string>>;

struct ChannelVoicesUpdate {
  std::string name;
  std::vector<std::string> voices;
};

template <typename T>
using ChannelResult = std::expected<T, ChannelError>;

ChannelResult<RegisteredChannelSnapshot> load_registered_channel_snapshot(const RegisteredChannelStore& store);
ChannelResult<ChannelBanMap> load_channel_ban_map(const RegisteredChannelStore& store);

// Whether every stored voice list passes the name rule of that mode, as a
// load in that mode requires: it refuses a channel whose voices do not (the
// operator lists it repairs). A list that is not JSON is left to the load.
ChannelResult<bool> stored_voices_fit_name_mode(const persistence::MainDatabase& database, bool wide);

// Stores (registered) or removes (not registered) one channel. An existing
// channel keeps its name, topic, lists, message of the day, anonymity and
// position; only its flags, limit and level change, and its bans are replaced.
ChannelResult<RegisteredChannelSnapshot> save_registered_channel(const RegisteredChannelStore& store,
                                                                 std::uint64_t expected_revision,
                                                                 const RegisteredChannel& channel,
                                                                 const std::vector<std::string>& bans,
                                                                 bool registered);

// Replaces the whole list; the order becomes the sort order. A channel given
// with empty lists keeps the stored lists of its key, and an existing key
// keeps its moderated and topic flags and its bans.
ChannelResult<RegisteredChannelSnapshot> replace_registered_channels(
    const RegisteredChannelStore& store, std::uint64_t expected_revision,
    const std::vector<RegisteredChannel>& channels);

// By the exact stored name.
ChannelResult<RegisteredChannelSnapshot> set_registered_channel_operators(
    const RegisteredChannelStore& store, std::uint64_t expected_revision, std::string_view name,
    const std::vector<std::string>& nicknames);
// By key.
ChannelResult<RegisteredChannelSnapshot> set_registered_channel_voices(
    const RegisteredChannelStore& store, std::uint64_t expected_revision, std::string_view name,
    const std::vector<std::string>& nicknames);
// Several voice lists with one revision step; an empty batch only loads.
ChannelResult<RegisteredChannelSnapshot> set_registered_channel_voices_batch(
    const RegisteredChannelStore& store, std::uint64_t expected_revision,
    const std::vector<ChannelVoicesUpdate>& updates);

// By the exact stored name; no revision check or step.
ChannelResult<void> replace_channel_bans(const RegisteredChannelStore& store, std::string_view name,
                                         const std::vector<std::string>& bans);

// The compact JSON array the lists are stored as.
std::string encode_name_list_json(const std::vector<std::string>& names);

}  // namespace brellix::channels
