#include "channels/channel_blocking.h"

#include "channels/channel_views.h"
#include "protocol/text_payload.h"

namespace brellix::channels {
namespace {

template <typename T>
MembershipResult<T> settle(std::expected<MembershipResult<T>, runtime::BlockingError> outcome) {
  if (!outcome) return std::unexpected(ChannelMembershipError::Storage);
  return std::move(*outcome);
}

}  // namespace

runtime::Awaitable<MembershipResult<ChannelDropOutcome>> drop_channel_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, UserLevel actor_level, std::string channel,
    std::shared_ptr<const ChannelUserDirectory> directory) {
  auto job = [context = std::move(context), actor_level, channel = std::move(channel),
              directory = std::move(directory)]() -> MembershipResult<ChannelDropOutcome> {
    auto ownership = directory->user_ownership_lock().lock();
    if (!ownership) return std::unexpected(ChannelMembershipError::LockPoisoned);
    return drop_channel(context, actor_level, channel, *directory);
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<MembershipResult<ChannelRegistration>> register_channel_blocking(runtime::BlockingPool& pool,
                                                                                    ChannelListContext context,
                                                                                    std::string channel,
                                                                                    bool prepend_hash) {
  auto job = [context = std::move(context), channel = std::move(channel), prepend_hash] {
    return register_channel(context, channel, prepend_hash);
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

runtime::Awaitable<MembershipResult<OperatorListResult>> change_channel_operators_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, UserLevel actor_level, std::string channel,
    std::vector<OperatorRequestItem> items, bool remove) {
  auto job = [context = std::move(context), actor_level, channel = std::move(channel), items = std::move(items),
              remove] { return change_channel_operators(context, actor_level, channel, items, remove); };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

runtime::Awaitable<MembershipResult<VoiceListChange>> change_channel_voices_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::string actor_nickname, UserLevel actor_level,
    std::string channel, std::vector<std::string> targets, bool remove,
    std::shared_ptr<const ChannelUserDirectory> directory) {
  auto job = [context = std::move(context), actor_nickname = std::move(actor_nickname), actor_level,
              channel = std::move(channel), targets = std::move(targets), remove, directory = std::move(directory)] {
    return change_channel_voices(context, actor_nickname, actor_level, channel, targets, remove, *directory);
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

runtime::Awaitable<MembershipResult<std::optional<ChannelModeChange>>> change_channel_modes_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::string channel, std::uint64_t modes,
    StoredRequest stored) {
  auto job = [context = std::move(context), channel = std::move(channel), modes, stored] {
    return change_channel_modes(context, channel, modes, stored);
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<MembershipResult<ChannelLevelChange>> change_channel_level_blocking(runtime::BlockingPool& pool,
                                                                                      ChannelListContext context,
                                                                                      std::string channel,
                                                                                      UserLevel actor_level,
                                                                                      UserLevel level) {
  auto job = [context = std::move(context), channel = std::move(channel), actor_level, level] {
    return change_channel_level(context, channel, actor_level, level);
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

runtime::Awaitable<MembershipResult<std::optional<ChannelLimitChange>>> change_channel_limit_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::string channel, std::uint16_t limit) {
  auto job = [context = std::move(context), channel = std::move(channel), limit] {
    return change_channel_limit(context, channel, limit);
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

runtime::Awaitable<MembershipResult<std::optional<TopicChange>>> change_channel_topic_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::string channel, std::string topic, bool rtf_allowed) {
  auto job = [context = std::move(context), channel = std::move(channel), topic = std::move(topic), rtf_allowed] {
    return change_channel_topic(context, channel, topic, rtf_allowed);
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

runtime::Awaitable<MembershipResult<std::optional<ChannelBansChanged>>> change_channel_bans_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, std::optional<ChannelBanRequester> requester,
    std::string channel, ChannelBanChange change) {
  auto job = [context = std::move(context), requester = std::move(requester), channel = std::move(channel),
              change = std::move(change)] { return change_channel_bans(context, requester, channel, change); };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<MembershipResult<ChannelState>> load_channel_state_blocking(runtime::BlockingPool& pool,
                                                                              ChannelListContext context) {
  auto job = [context = std::move(context)]() -> MembershipResult<ChannelState> {
    auto snapshot = load_registered_channel_snapshot(context.store);
    if (!snapshot) return std::unexpected(ChannelMembershipError::Storage);
    auto policy = load_channel_runtime_policy(context.policy.database);
    if (!policy) return std::unexpected(ChannelMembershipError::Storage);
    return ChannelState{std::move(*snapshot), *policy};
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

runtime::Awaitable<MembershipResult<RegisteredChannelSnapshot>> load_registered_channels_blocking(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context) {
  auto job = [context = std::move(context)]() -> MembershipResult<RegisteredChannelSnapshot> {
    auto snapshot = load_registered_channel_snapshot(context.store);
    if (!snapshot) return std::unexpected(ChannelMembershipError::Storage);
    return std::move(*snapshot);
  };
  co_return settle(co_await runtime::run_blocking(pool, std::move(job)));
}

runtime::Awaitable<std::optional<std::vector<protocol::SharedBytes>>> run_channel_list_command(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ChannelListContext context, UserLevel viewer_level, protocol::Encoding encoding,
    std::optional<ServerTextFrameBuilder> text_target) {
  std::optional<std::vector<protocol::SharedBytes>> reply;
  if (!text_target) {
    auto job = [context = std::move(context), viewer_level, encoding] {
      return build_channel_list_frames(context, viewer_level, encoding);
    };
    auto frames = co_await runtime::run_blocking(pool, std::move(job));
    if (frames && *frames) reply = std::move(**frames);
  } else {
    using Line = std::pair<std::uint64_t, std::string>;
    auto job = [context = std::move(context), viewer_level]() -> std::vector<Line> {
      std::vector<Line> lines;
      auto snapshot = load_registered_channel_snapshot(context.store);
      if (!snapshot || !apply_registered_channels(context.channel, *snapshot)) return lines;
      auto entries = collect_channel_list(context.channel);
      if (!entries) return lines;
      for (const auto& entry : *entries) {
        if (entry.min_level > viewer_level || (viewer_level < 2 && entry.is_private)) continue;
        lines.emplace_back(entry.member_count, entry.name);
      }
      return lines;
    };
    auto listed = co_await runtime::run_blocking(pool, std::move(job));
    reply.emplace();
    if (listed) {
      for (const auto& [count, name] : *listed) {
        auto bytes = protocol::encode_text("[" + std::to_string(count) + "] " + name, encoding);
        if (!bytes) continue;
        if (auto frame = (*text_target)(bytes->view())) reply->push_back(std::move(*frame));
      }
    }
    if (auto frame = (*text_target)(".")) reply->push_back(std::move(*frame));
  }
  co_return reply;
}

}  // namespace brellix::channels
