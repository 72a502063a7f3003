// Channel joins made on the server's initiative: the join step for one live
// session (keyword autojoin, forced entry, confinement), the keyword
// autojoin at the end of a share command that added files, and the
// re-entry of a confined channel right after the user parted it.
// Run in command tasks. The channel state is loaded on the blocking pool
// before the registry's admission lock is taken; that lock is held only
// around the join decision, never across an await.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_error.h"
#include "channels/channel_operations.h"
#include "features/channels/force_enter.h"
#include "features/command/command_runtime.h"
#include "registry/session_registry.h"
#include "runtime/select.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

enum class ChannelJoinOrigin : std::uint8_t { Client = 0, ForceEnter = 1, Confinement = 2 };
// "Client", "ForceEnter", "Confinement".
std::string_view channel_join_origin_name(ChannelJoinOrigin origin);

// The channel registry's refusal codes 0 to 8.
using ChannelJoinRefusal = channels::ChannelMembershipError;
// "InvalidChannel", ..., "Storage".
std::string_view channel_join_refusal_name(ChannelJoinRefusal refusal);

// What the joins work on beside the command runtime; absent channels or
// pool: every join fails.
struct ChannelEntryServices {
  std::optional<channels::ChannelListContext> channels;
  runtime::BlockingPool* pool = nullptr;
  features::ForceEnterState force_enter;
};

// The member record a join adds for a live terminal.
channels::ChannelMember channel_member_of(const registry::SessionSnapshot& session);

// Joins the session to the named channel (never creates it): the joiner's
// frames and the members' notices on success, the refusal frame of codes 0
// to 4 to the session. True when the step completed (also for a refusal
// that reached the user, or a session that left meanwhile).
runtime::Awaitable<bool> join_channel_for_session(features::CommandRuntime runtime,
                                                  ChannelEntryServices services,
                                                  registry::SessionSnapshot session, std::string channel,
                                                  ChannelJoinOrigin origin);

// The channel a shared file's name asks for: its last path component after
// the prefix, up to the first "."; nothing when it does not start with the
// prefix (bytes compared exactly) or the rest is empty.
std::optional<std::string> extract_autojoin_keyword(std::string_view file_name, std::string_view prefix);
std::vector<std::string> collect_autojoin_keywords(const std::vector<std::string>& file_names,
                                                   std::string_view prefix);

// Joins the channels the file names ask for, in order; deferred while the
// session's initial shares are still being registered.
runtime::Awaitable<void> run_keyword_autojoin(
    // kept alive by: the calling share step, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime,
    // kept alive by: the calling share step, which holds the services and awaits this call
    const ChannelEntryServices& services, registry::SessionKey key, std::vector<std::string> file_names);

// After the session's own part of `channel`: joins it again when a
// confinement rule covers the channel and the session's level.
runtime::Awaitable<void> reenter_confined_channel(features::CommandRuntime runtime,
                                                  ChannelEntryServices services, registry::SessionKey key,
                                                  std::string channel);

}  // namespace brellix::features
