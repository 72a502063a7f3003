// The live channel registry: every channel that exists while the server runs
// (created by joins, installed from the registered-channel store, brought in
// by linked servers) with its members, modes, limits, topic, lists, the
// per-link counts of members on linked servers and its anonymous labels;
// beside them the channel set of every registered session.
// Every operation is one short critical section on the registry's mutex and
// does no I/O under it (the channel-text pushes and the channel-log hand-over
// never wait). Lock order: user_ownership_lock, then channel_store_lock, then
// this mutex; the live policy's mutex and the session registry's lock are
// never taken while it is held. Only a `PreparedChannelState` keeps the mutex
// across a database write, until it is committed or abandoned.
// A critical section that ends by an exception poisons the mutex: every
// later operation answers LockPoisoned.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channels/channel_error.h"
#include "channels/member_delivery.h"
#include "channels/registered_channel.h"
#include "runtime/poisonable_mutex.h"
#include "protocol/text_payload.h"
#include "settings/store/live_protocol_locale.h"

namespace brellix::observability {
class ChannelLogWriter;
}

namespace brellix::channels {

inline constexpr std::uint64_t kModeRegistered = 0x1;
inline constexpr std::uint64_t kModePrivate = 0x2;
inline constexpr std::uint64_t kModeModerated = 0x4;
inline constexpr std::uint64_t kModeTopic = 0x8;
inline constexpr std::uint64_t kModeMask = 0xF;

// Hashes with a per-process random key, so that outside input cannot choose
// colliding keys (session keys, which the server draws, are folded cheaply).
struct SessionKeyHash {
  std::size_t operator()(const SessionKey& key) const noexcept;
};
struct KeyedStringHash {
  std::size_t operator()(std::string_view text) const noexcept;
  using is_transparent = void;
};

using ChannelKeySet = std::unordered_set<std::string, KeyedStringHash, std::equal_to<>>;

// The channels one session has joined, by key. The set is made at the
// session's first join, so a session that joined none holds one pointer.
class SessionChannelKeys {
 public:
  SessionChannelKeys() = default;
  SessionChannelKeys(const SessionChannelKeys& other)
      : keys_(other.keys_ ? std::make_unique<ChannelKeySet>(*other.keys_) : nullptr) {}
  SessionChannelKeys& operator=(const SessionChannelKeys& other) {
    if (this != &other) keys_ = other.keys_ ? std::make_unique<ChannelKeySet>(*other.keys_) : nullptr;
    return *this;
  }
  SessionChannelKeys(SessionChannelKeys&&) noexcept = default;
  SessionChannelKeys& operator=(SessionChannelKeys&&) noexcept = default;

  bool contains(std::string_view key) const { return keys_ && keys_->contains(key); }
  std::size_t size() const { return keys_ ? keys_->size() : 0; }
  void insert(std::string key) {
    if (!keys_) keys_ = std::make_unique<ChannelKeySet>();
    keys_->insert(std::move(key));
  }
  void erase(const std::string& key) {
    if (keys_) keys_->erase(key);
  }
  ChannelKeySet::const_iterator begin() const { return keys_ ? keys_->cbegin() : empty().cbegin(); }
  ChannelKeySet::const_iterator end() const { return keys_ ? keys_->cend() : empty().cend(); }

 private:
  static const ChannelKeySet& empty();
  std::unique_ptr<ChannelKeySet> keys_;
};

// One local member: a copy of the leading part of the terminal's session
// snapshot, taken when it joined (level, share count and cloaking are
// refreshed later).
struct ChannelMember {
  UserLevel level = 0;
  std::string nickname;
  std::uint64_t share_count = 0;
  std::optional<std::uint32_t> address;  // IPv4, host byte order
  bool cloaked = false;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::uint8_t link_speed = 0;
  MemberEgressHandle egress;
  SessionKey session_key;
  bool limit_exempt = false;
};

struct ChannelEntry {
  std::optional<std::uint64_t> owner_link;
  UserLevel min_level = 1;
  std::string name;
  std::string topic;
  std::string motd;
  std::vector<std::string> operators;
  std::vector<std::string> voices;
  std::vector<std::string> bans;
  std::vector<ChannelMember> members;
  std::string anonymous_label;
  std::set<std::uint16_t> used_numbers;
  std::unordered_map<SessionKey, std::uint16_t, SessionKeyHash> session_labels;
  std::unordered_map<std::string, std::uint16_t, KeyedStringHash, std::equal_to<>> nick_labels;
  std::uint64_t sequence = 0;
  std::uint64_t modes = 0;
  std::map<std::uint64_t, std::uint64_t> remote_member_counts;
  std::uint16_t member_limit = 100;
  bool registered = false;
  bool stored = false;
  bool is_private = false;
  bool anonymous = false;
};

// Everything the registry mutex guards.
struct RegistryState {
  std::unordered_map<SessionKey, SessionChannelKeys, SessionKeyHash> session_channels;
  std::map<std::string, ChannelEntry, std::less<>> channels;  // by key bytes
  std::uint64_t next_sequence = 0;
  std::uint64_t installed_revision = 0;
  std::uint64_t generation = 0;
};

class ChannelRegistry {
 public:
  using Guard = runtime::PoisonableMutex<RegistryState>::Guard;
  std::expected<Guard, ChannelMembershipError> lock();

 private:
  runtime::PoisonableMutex<RegistryState> state_;
};

// The handle bundle of every channel operation; cheap to copy.
struct ChannelContext {
  // The channel log writer the context was made with (absent: nothing is
  // logged); fixed for the context's life, so copies read it unlocked.
  std::shared_ptr<observability::ChannelLogWriter> channel_log;
  std::shared_ptr<std::atomic<bool>> channel_log_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChannelRegistry> registry = std::make_shared<ChannelRegistry>();
  std::shared_ptr<std::atomic<bool>> anonymous_leech_identity = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t max_payload = 2048;
  // The language of the channels' own texts (default topic and message of
  // the day, notices): the saved one once the server follows its settings.
  settings::LiveProtocolLocale locale = ProtocolLocale::En;

  bool leech_identity() const { return anonymous_leech_identity->load(std::memory_order_relaxed); }
};

// An empty registry; channel log switched off (and absent unless given),
// leech identity on.
ChannelContext new_channel_context(std::uint64_t max_payload, ProtocolLocale locale,
                                   std::shared_ptr<observability::ChannelLogWriter> channel_log = nullptr);

// The copy `find_channel_snapshot` hands out.
struct ChannelSnapshot {
  UserLevel min_level = 0;
  std::string name;
  std::string topic;
  std::vector<std::string> operators;
  std::vector<std::string> voices;
  std::vector<std::string> bans;
  std::uint64_t modes = 0;
  std::uint16_t member_limit = 0;
  bool stored = false;
};

template <typename T>
using MembershipResult = std::expected<T, ChannelMembershipError>;

// The key of a name passing the name rule; InvalidChannel otherwise.
MembershipResult<std::string> membership_key(std::string_view name);

MembershipResult<std::optional<ChannelSnapshot>> find_channel_snapshot(const ChannelContext& context,
                                                                       std::string_view name);

struct MembershipQuery {
  std::uint8_t status = 255;  // 255 invalid or poisoned, 2 no channel, 1 member, 0 not
  std::uint8_t is_operator = 0;
};
MembershipQuery query_channel_membership(const ChannelContext& context, std::string_view name,
                                         std::string_view nickname, UserLevel level);

MembershipResult<bool> is_session_in_channel(const ChannelContext& context, std::string_view name,
                                             const SessionKey& session);
MembershipResult<bool> is_nick_in_channel(const ChannelContext& context, std::string_view name,
                                          std::string_view nickname);
MembershipResult<std::optional<std::string>> channel_name_if_member(const ChannelContext& context,
                                                                    std::string_view name,
                                                                    const SessionKey& session);

// The operator rule: level 2 or more is an operator exactly when the level is
// at least the channel's minimum level; below 2 only through the list.
bool is_channel_operator(const ChannelEntry& entry, std::string_view nickname, UserLevel level);

MembershipResult<void> register_channel_session(const ChannelContext& context, const SessionKey& session);

// Installs the snapshot and raises the generation (also for an older one).
MembershipResult<void> apply_registered_channels(const ChannelContext& context,
                                                 const RegisteredChannelSnapshot& snapshot);
// The install itself, on the locked registry or a working copy.
MembershipResult<void> sync_registered_channels(RegistryState& state, const RegisteredChannelSnapshot& snapshot,
                                                ProtocolLocale locale);

MembershipResult<std::size_t> channel_count(const ChannelContext& context);
MembershipResult<std::uint64_t> registry_generation(const ChannelContext& context);

bool is_channel_removable(const ChannelEntry& entry);
// Distinct folded nicknames plus every remote member count; Storage on overflow.
MembershipResult<std::uint64_t> channel_member_count(const ChannelEntry& entry);

// A new channel with the defaults of a join-created one.
ChannelEntry new_dynamic_channel_entry(std::string name, std::uint64_t sequence);

// A working copy of the whole state, made and kept while the mutex is held.
class PreparedChannelState {
 public:
  PreparedChannelState(ChannelRegistry::Guard guard, RegistryState working)
      : guard_(std::move(guard)), working_(std::move(working)) {}
  PreparedChannelState(PreparedChannelState&&) noexcept = default;

  RegistryState& working() { return working_; }

 private:
  friend void commit_prepared_channels(PreparedChannelState prepared);
  ChannelRegistry::Guard guard_;
  RegistryState working_;
};

// Writes the working copy back and releases the mutex.
void commit_prepared_channels(PreparedChannelState prepared);
// Releases the mutex; the registry keeps its state.
inline void abandon_prepared_channels(PreparedChannelState prepared) { (void)prepared; }

}  // namespace brellix::channels
