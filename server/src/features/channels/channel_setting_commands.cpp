#include <algorithm>
#include <charconv>
#include <utility>

#include "channels/channel_blocking.h"
#include "channels/channel_notices.h"
#include "features/channels/channel_command_handlers.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_notices.h"
#include "features/channels/channel_relays.h"
#include "features/command/sender_check.h"
#include "features/command/level_names.h"
#include "features/command/privileged_actor.h"
#include "observability/event_line.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"

namespace brellix::features {

using channels::ChannelMembershipError;
using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

template <typename T>
const T* parsed_as(const SessionCommand& command) {
  return command.parsed ? std::get_if<T>(&*command.parsed) : nullptr;
}

// The channel's live record. An invalid name is answered like an unknown
// channel; only a poisoned registry is a failure.
using ChannelLookup = channels::MembershipResult<std::optional<channels::ChannelSnapshot>>;
ChannelLookup look_up_channel(const ChannelServices& services, std::string_view name) {
  auto found = channels::find_channel_snapshot(services.lists.channel, name);
  if (!found && found.error() == ChannelMembershipError::InvalidChannel) return std::optional<channels::ChannelSnapshot>{};
  return found;
}

// A level or limit text: ASCII digits only, 2 to 65535.
std::optional<std::uint16_t> parse_member_limit(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value < 2) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool named_in(const std::vector<std::string>& names, std::string_view nick) {
  const auto key = registry::name_key(nick);
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return registry::name_key(name) == key; });
}

// kept alive by: the calling command, which owns the command and awaits this call
runtime::Awaitable<void> relay_payload(Execution execution, const SessionCommand& command,
                                       std::string sender) {
  features::ChannelPayloadRelay relay;
  relay.message_type = command.message.message_type;
  relay.sender = std::move(sender);
  relay.payload = command.message.payload;
  relay.prefix_length = command.message.payload.size();
  relay.encoding = command.encoding;
  auto run = features::relay_channel_payload_to_links(execution.runtime, std::move(relay));
  co_await std::move(run);
}

// The members' notice of a change; one that cannot be built is logged and
// the change stands.
void notify_members(channels::MembershipResult<std::vector<channels::MemberDelivery>> notices,
                    std::string_view change) {
  if (!notices) {
    observability::write_event_line("BRELLIX_CHANNEL_NOTICE_DEGRADED {} error={}", change,
                                    channels::describe(notices.error()));
    return;
  }
  deliver_member_notices(std::move(*notices));
}

}  // namespace

CommandResult run_channel_kick(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& snapshot = *sender.snapshot;
  const auto* kick = parsed_as<protocol::ChannelKick>(command);
  if (kick == nullptr) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  auto channel = protocol::decode_text(kick->channel.view(), command.encoding);
  auto target = protocol::decode_text(kick->user.view(), command.encoding);
  auto reason = protocol::decode_text(kick->reason.view(), command.encoding);
  const auto services = execution.services.channel_commands;
  if (!channel || !target || !reason) co_return session_command::FrameList{};

  ChannelKickRequest request;
  request.sender = *command.session;
  request.sender_name = snapshot.identity().nick;
  request.sender_level = snapshot.identity().level;
  request.channel = std::move(*channel);
  request.target = std::move(*target);
  request.reason = std::move(*reason);
  request.reply_source = features::reply_source_of(command);
  request.encoding = command.encoding;
  auto run = services->handlers->kick_channel_member(execution.runtime, std::move(request));
  auto result = co_await std::move(run);
  if (!result) co_return CommandOutcome::FailedWithoutReply;
  result->notifications.flush();
  if (result->relay) {
    if (auto payload = protocol::decode_text(command.message.payload.view(), command.encoding)) {
      auto relay = features::relay_channel_text_to_links(
          execution.runtime,
          features::ChannelTextRelay{829, snapshot.identity().nick.str(), std::move(*payload), {}, true});
      co_await std::move(relay);
    }
  }
  co_return std::move(result->frames);
}

CommandResult run_channel_level(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  const auto services = execution.services.channel_commands;
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& snapshot = *sender.snapshot;
  const auto level = snapshot.identity().level;
  auto deny = [&] { return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes); };
  if (level < registry::kLevelModerator) co_return deny();
  const auto* setting = parsed_as<protocol::ChannelSetting>(command);
  if (setting == nullptr) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  auto channel = protocol::decode_text(setting->channel.view(), command.encoding);
  if (!channel) co_return session_command::FrameList{};
  auto found = look_up_channel(*services, *channel);
  if (!found) co_return CommandOutcome::FailedWithoutReply;
  if (!*found) co_return route_rendered(execution, command, snapshot, texts::render_no_such_channel_bytes);
  if ((*found)->min_level > level) co_return deny();
  const auto word = protocol::decode_text(setting->value.view(), command.encoding);
  const auto wanted = word ? features::parse_level_word(*word) : std::nullopt;
  if (!wanted) {
    co_return route_payload(execution, command, snapshot,
                            texts::render_invalid_level_bytes(
                                execution.runtime.locale,
                                word ? std::string_view(*word) : std::string_view(),
                                command.encoding));
  }
  if (*wanted > level) co_return deny();

  auto run = channels::change_channel_level_blocking(services->pool.get(), services->lists, *channel, level, *wanted);
  auto changed = co_await std::move(run);
  if (!changed) co_return CommandOutcome::FailedWithoutReply;
  using Outcome = channels::ChannelLevelChange::Outcome;
  switch (changed->outcome) {
    case Outcome::NotFound:
      co_return route_rendered(execution, command, snapshot, texts::render_no_such_channel_bytes);
    case Outcome::NotPermitted: co_return deny();
    case Outcome::Unchanged: co_return session_command::FrameList{};
    case Outcome::Changed: break;
  }
  const std::string actor = snapshot.identity().nick.str();
  auto relay = relay_payload(execution, command, actor);
  co_await std::move(relay);
  const std::string stored = changed->channel_name.value_or(*channel);
  notify_members(channels::notify_channel_level_change(services->lists.channel, stored, actor,
                                                       snapshot.identity().cloaked,
                                                       features::level_display_name(execution.runtime, *wanted)),
                 "level-change");
  co_return session_command::FrameList{};
}

CommandResult run_channel_limit(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  const auto services = execution.services.channel_commands;
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& snapshot = *sender.snapshot;
  const auto level = snapshot.identity().level;
  auto deny = [&] { return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes); };
  auto wrong = [&] {
    return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  };
  if (level < registry::kLevelModerator) co_return deny();
  const auto* setting = parsed_as<protocol::ChannelSetting>(command);
  if (setting == nullptr) co_return wrong();
  auto channel = protocol::decode_text(setting->channel.view(), command.encoding);
  if (!channel) co_return session_command::FrameList{};
  auto found = look_up_channel(*services, *channel);
  if (!found) co_return CommandOutcome::FailedWithoutReply;
  if (!*found) co_return route_rendered(execution, command, snapshot, texts::render_no_such_channel_bytes);
  if (level < (*found)->min_level) co_return deny();
  const auto limit = parse_member_limit(setting->value.view());
  if (!limit) co_return wrong();
  if (*limit == (*found)->member_limit) co_return session_command::FrameList{};

  auto run = channels::change_channel_limit_blocking(services->pool.get(), services->lists, *channel, *limit);
  auto changed = co_await std::move(run);
  if (!changed) co_return CommandOutcome::FailedWithoutReply;
  if (!*changed || (*changed)->previous == (*changed)->current) co_return session_command::FrameList{};
  const std::string actor = snapshot.identity().nick.str();
  auto relay = relay_payload(execution, command, actor);
  co_await std::move(relay);
  notify_members(channels::notify_channel_limit_change(services->lists.channel, (*changed)->channel_name, actor,
                                                       snapshot.identity().cloaked, *limit),
                 "limit-change");
  co_return session_command::FrameList{};
}

CommandResult run_channel_topic(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  const auto services = execution.services.channel_commands;
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& snapshot = *sender.snapshot;
  const auto level = snapshot.identity().level;
  const auto* topic = parsed_as<protocol::TopicMessage>(command);
  if (topic == nullptr) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  auto channel = protocol::decode_text(topic->channel.view(), command.encoding);
  if (!channel) co_return session_command::FrameList{};
  auto found = look_up_channel(*services, *channel);
  if (!found) co_return CommandOutcome::FailedWithoutReply;
  if (!*found) co_return session_command::FrameList{};
  const auto& live = **found;
  auto is_member = channels::is_session_in_channel(services->lists.channel, *channel, *command.session);
  if (!is_member) co_return CommandOutcome::FailedWithoutReply;

  if (*is_member && !topic->topic) {
    registry::EncodedFrames frames;
    auto name = protocol::encode_text(live.name, command.encoding);
    auto text = protocol::encode_text(live.topic, command.encoding);
    if (name && text) {
      if (auto frame = protocol::encode_410_frame(name->view(), text->view(), execution.runtime.max_payload)) {
        frames.push_back(std::move(*frame));
      }
    }
    co_return std::move(frames);
  }
  if (!topic->topic || (!*is_member && level < registry::kLevelModerator)) co_return session_command::FrameList{};
  if (*is_member) {
    const bool operates = (level >= registry::kLevelModerator && level >= live.min_level) ||
                          named_in(live.operators, snapshot.identity().nick);
    if (!operates && (live.modes & channels::kModeTopic) == 0) {
      co_return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes);
    }
  }
  auto text = protocol::decode_text(topic->topic->view(), command.encoding);
  if (!text) co_return session_command::FrameList{};
  const auto& settings = execution.runtime.settings;
  const bool rtf = settings && settings->channel_rtf.load(std::memory_order_relaxed);
  auto run = channels::change_channel_topic_blocking(services->pool.get(), services->lists, *channel, *text, rtf);
  auto changed = co_await std::move(run);
  if (!changed) co_return CommandOutcome::FailedWithoutReply;
  // A topic the store did not apply tells nobody and is not relayed.
  if (!*changed) co_return session_command::FrameList{};
  const std::string stored = (*changed)->channel_name;
  deliver_member_notices(std::move((*changed)->deliveries));
  auto guild = features::relay_channel_topic_to_guild(execution.runtime, stored, *text);
  co_await std::move(guild);
  const std::string actor = snapshot.identity().nick.str();
  if (*is_member) {
    const auto level_text = features::level_display_name(execution.runtime, static_cast<std::uint8_t>(std::min<registry::UserLevel>(level, 5)));
    notify_members(channels::notify_channel_topic_change(services->lists.channel, stored, level_text, actor, *text),
                   "topic-change");
    features::send_channel_topic_notice(execution.runtime, level_text, actor, stored, *text);
  }
  auto relay = relay_payload(execution, command, actor);
  co_await std::move(relay);
  co_return session_command::FrameList{};
}

}  // namespace brellix::features
