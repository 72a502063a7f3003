// The awaiting side of the channel operations: each command hands its
// operation (which takes locks and touches the main database) to the
// blocking pool and awaits it here, one small function per operation. A
// blocking task that failed (an exception, or a pool stopped at shutdown)
// answers Storage; its lock stays poisoned for the operations after it. A
// task whose awaiting command was dropped still runs to its end.
// Called from asynchronous tasks; nothing is locked while they wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/channel_operations.h"
#include "runtime/scheduler.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

runtime::Awaitable<MembershipResult<ChannelDropOutcome>> drop_channel_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, UserLevel actor_level, std::string channel,
    std::shared_ptr<const ChannelUserDirectory> directory);

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<MembershipResult<ChannelRegistration>> register_channel_blocking(runtime::BlockingPool& pool,
                                                                                    ChannelListContext context,
                                                                                    std::string channel,
                                                                                    bool prepend_hash);

runtime::Awaitable<MembershipResult<OperatorListResult>> change_channel_operators_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, UserLevel actor_level, std::string channel,
    std::vector<OperatorRequestItem> items, bool remove);

runtime::Awaitable<MembershipResult<VoiceListChange>> change_channel_voices_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::string actor_nickname, UserLevel actor_level,
    std::string channel, std::vector<std::string> targets, bool remove, std::shared_ptr<const ChannelUserDirectory> directory);

runtime::Awaitable<MembershipResult<std::optional<ChannelModeChange>>> change_channel_modes_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::string channel, std::uint64_t modes,
    StoredRequest stored);

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<MembershipResult<ChannelLevelChange>> change_channel_level_blocking(runtime::BlockingPool& pool,
                                                                                      ChannelListContext context,
                                                                                      std::string channel,
                                                                                      UserLevel actor_level,
                                                                                      UserLevel level);

runtime::Awaitable<MembershipResult<std::optional<ChannelLimitChange>>> change_channel_limit_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::string channel, std::uint16_t limit);

runtime::Awaitable<MembershipResult<std::optional<TopicChange>>> change_channel_topic_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::string channel, std::string topic, bool rtf_allowed);

runtime::Awaitable<MembershipResult<std::optional<ChannelBansChanged>>> change_channel_bans_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::optional<ChannelBanRequester> requester,
    std::string channel, ChannelBanChange change);

struct ChannelState {
  RegisteredChannelSnapshot snapshot;
  ChannelRuntimePolicy policy;
};
// The snapshot and the policy a join applies; Storage when either load fails.
// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<MembershipResult<ChannelState>> load_channel_state_blocking(runtime::BlockingPool& pool,
                                                                              ChannelListContext context);
runtime::Awaitable<MembershipResult<RegisteredChannelSnapshot>> load_registered_channels_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context);

// Builds a server text frame for the target the list was typed in (a
// service pseudo-user or a channel) from text bytes already encoded.
using ServerTextFrameBuilder = std::function<std::optional<protocol::SharedBytes>(std::string_view encoded_text)>;

// The reply to a channel-list request: without a text target the 618 lines
// and the 617 end (none at all when the listing fails); with one, a
// "[count] name" line per visible channel and always a final "." line.
runtime::Awaitable<std::optional<std::vector<protocol::SharedBytes>>> run_channel_list_command(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, UserLevel viewer_level, protocol::Encoding encoding,
    std::optional<ServerTextFrameBuilder> text_target);

}  // namespace brellix::channels
