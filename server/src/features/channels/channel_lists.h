// Channel list answers and pending channel invitations.
//
// The full channel list (827 request) is answered with one full-list entry
// (828) per channel and a closing 827, all in the asker's encoding or not at
// all. Invitations are kept for an hour per invited user (one each, the latest
// wins), for local invitations and those relayed by linked servers. The .cpp
// also holds the session's list commands (the channel list, the full list and a
// channel's member names, declared in channel_commands.h). `PendingInvitations`
// lives as long as its command runtime; one short mutex guards it, held for a
// whole operation, pruning included.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channels/channel_error.h"
#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "protocol/shared_bytes.h"
#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// Every channel as a full-list entry (828), then the list end (827); Encoding (6) when any name,
// topic or frame fails, so the asker gets all channels or none.
channels::MembershipResult<std::vector<protocol::SharedBytes>> build_channel_list_frames(
    const channels::ChannelContext& channels, protocol::Encoding encoding);

// (name, member count) in the order of the live list.
channels::MembershipResult<std::vector<std::pair<std::string, std::uint64_t>>> list_channel_names_and_counts(
    const channels::ChannelContext& channels);

inline constexpr std::chrono::seconds kInvitationLifetime{3600};

class PendingInvitations {
 public:
  struct Entry {
    std::string channel;
    runtime::SteadyTime stored;
  };
  using Table = std::unordered_map<std::string, Entry>;  // by name key

  runtime::PoisonableMutex<Table>& table() { return table_; }

 private:
  runtime::PoisonableMutex<Table> table_;
};

// `now` is the monotonic instant of the operation; an entry older than
// 3600 s (by any amount) is gone.
void remember_channel_invitation(PendingInvitations& invitations, std::string_view user, std::string channel,
                                 runtime::SteadyTime now);
std::optional<std::string> take_channel_invitation(PendingInvitations& invitations, std::string_view user,
                                                   runtime::SteadyTime now);
void forget_channel_invitation(PendingInvitations& invitations, std::string_view user, runtime::SteadyTime now);

// Kept only for a user who is a local terminal, under the nick the route
// gives; an invitation for a remote or unknown user is dropped.
void remember_linked_channel_invitation(const CommandRuntime& runtime, PendingInvitations& invitations,
                                        std::string_view user, std::string channel, runtime::SteadyTime now);

}  // namespace brellix::features
