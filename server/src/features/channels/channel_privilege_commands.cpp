#include <utility>

#include "channels/channel_blocking.h"
#include "channels/channel_notices.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_lines.h"
#include "features/channels/channel_notices.h"
#include "features/channels/channel_operator_notices.h"
#include "features/channels/channel_relays.h"
#include "features/command/privileged_actor.h"
#include "features/command/reserved_nicks.h"
#include "features/command/sender_check.h"
#include "observability/event_line.h"
#include "protocol/channel_moderation.h"
#include "protocol/moderation_commands.h"

namespace brellix::features {

using channels::ChannelMembershipError;
using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// A reply line about one target, with the placeholders its text has.
std::string target_line(const Execution& execution, texts::Key key, std::string_view name, std::string_view channel) {
  const auto locale = execution.runtime.locale;
  switch (key) {
    case texts::Key::INVALID_OPERATOR_USERNAME:
    case texts::Key::DEVOICE4: return texts::render_protocol_text(key, locale, {{"username", name}});
    default: return texts::render_protocol_text(key, locale, {{"username", name}, {"channel", channel}});
  }
}

// A target the operator command names: how the store is to treat it.
struct OperatorTarget {
  std::string name;
  bool privileged = false;
  bool invalid = false;
  bool online_here = false;
  bool member = false;
};

OperatorTarget classify_operator_target(const Execution& execution, const ChannelServices& services,
                                        const SessionCommand& command, std::string_view channel,
                                        std::string_view raw_name) {
  OperatorTarget target;
  auto decoded = protocol::decode_text(raw_name, command.encoding);
  if (!decoded) {
    target.invalid = true;
    return target;
  }
  target.name = std::move(*decoded);
  target.invalid = features::is_reserved_nick_word(execution.runtime, target.name);
  auto local = execution.runtime.registry->snapshot_session_by_name(registry::name_key(target.name));
  if (local && *local) {
    const auto level = (*local)->identity().level;
    target.online_here = true;
    target.privileged = level >= registry::kLevelModerator;
    target.member = channels::query_channel_membership(services.lists.channel, channel, (*local)->identity().nick,
                                                       level)
                        .status == 1;
  } else {
    auto remote = services.remote_users->lookup_remote_user(registry::name_key(target.name));
    if (remote && *remote) target.privileged = (*remote)->level >= registry::kLevelModerator;
  }
  return target;
}

}  // namespace

CommandResult run_channel_operator_change(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  const auto level = snapshot.identity().level;
  if (level < registry::kLevelModerator) {
    co_return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes);
  }
  const auto* change = command.parsed ? std::get_if<protocol::ChannelOpChange>(&*command.parsed) : nullptr;
  if (change == nullptr || change->users.empty()) {
    if (quiet(snapshot, command)) co_return session_command::FrameList{};
    if (command.reply_route) {
      co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
    }
    registry::EncodedFrames frames;
    // The prepared CP932 frame whatever the text flag.
    if (execution.frames.invalid_arguments) frames.push_back(*execution.frames.invalid_arguments);
    co_return std::move(frames);
  }
  const auto services = execution.services.channel_commands;
  auto channel = protocol::decode_text(change->channel.view(), command.encoding);
  if (!channel) co_return session_command::FrameList{};

  std::vector<OperatorTarget> targets;
  {
    // Nobody takes or gives up a name while the targets are read.
    auto ownership = execution.runtime.registry->admission_lock()->lock();
    if (!ownership) co_return CommandOutcome::FailedWithoutReply;
    for (const auto& user : change->users) {
      targets.push_back(classify_operator_target(execution, *services, command, *channel, user.view()));
    }
  }
  std::vector<channels::OperatorRequestItem> items;
  for (const auto& target : targets) {
    items.push_back({target.name, change->remove && target.privileged, target.invalid});
  }
  auto run = channels::change_channel_operators_blocking(services->pool.get(), services->lists, level, *channel,
                                                         std::move(items), change->remove);
  auto result = co_await std::move(run);
  if (!result) {
    observability::write_event_line("OPENNAP_CHANNEL_OPERATOR_MUTATION_DEGRADED error={}",
                                    channels::describe(result.error()));
    co_return session_command::FrameList{};
  }
  const std::string actor = snapshot.identity().nick.str();
  const std::string stored = result->channel_name.value_or(*channel);
  const bool is_quiet = quiet(snapshot, command);
  registry::EncodedFrames frames;
  const auto status_of = [&](std::size_t i) -> std::uint8_t {
    return i < result->statuses.size() ? result->statuses[i] : std::uint8_t{1};
  };
  const std::uint8_t single = targets.size() == 1 ? status_of(0) : std::uint8_t{0};
  if (targets.size() == 1 && !is_quiet) {
    switch (single) {
      case 1: append_frames(frames, route_rendered(execution, command, snapshot, texts::render_no_such_channel_bytes)); break;
      case 2: append_frames(frames, route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes)); break;
      case 7: append_frames(frames, route_rendered(execution, command, snapshot, texts::render_channel_no_operators_bytes)); break;
      default: break;
    }
  }
  bool changed = false;
  if (single != 7) {
    features::OperatorChangeReport report;
    report.actor = actor;
    report.channel = stored;
    report.deop = change->remove;
    report.encoding = is_quiet ? std::nullopt : std::optional(command.encoding);
    report.source = features::reply_source_of(command);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& target = targets[i];
      report.targets.push_back(target.name);
      report.results.push_back(status_of(i));
      report.presence.push_back(!target.online_here ? std::uint8_t{2} : target.member ? std::uint8_t{1} : std::uint8_t{0});
      changed = changed || status_of(i) == 0;
    }
    auto reporting = features::report_channel_operator_changes(execution.runtime, services->lists.channel,
                                                               std::move(report));
    append_frames(frames, co_await std::move(reporting));
  }
  if (changed) {
    auto relay = relay_payload_text(execution, command, actor);
    co_await std::move(relay);
  }
  co_return frames;
}

CommandResult run_channel_voice_change(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return CommandOutcome::FailedWithoutReply;
  const auto& snapshot = *sender.snapshot;
  const auto level = snapshot.identity().level;
  const bool unvoice = command.message.message_type == 10212;
  if (unvoice && level < registry::kLevelModerator) {
    co_return route_rendered(execution, command, snapshot, texts::render_permission_denied_body_bytes);
  }
  const auto* change = command.parsed ? std::get_if<protocol::ChannelVoiceCommand>(&*command.parsed) : nullptr;
  if (change == nullptr || change->nicks.empty()) {
    co_return route_rendered(execution, command, snapshot, texts::render_wrong_number_of_arguments_bytes);
  }
  const auto services = execution.services.channel_commands;
  auto channel = protocol::decode_text(change->channel, command.encoding);
  if (!channel) co_return session_command::FrameList{};
  const bool remove = change->kind == protocol::ChannelVoiceKind::Unvoice;
  std::vector<std::string> names;
  for (const auto& nick : change->nicks) {
    // A name that does not decode still goes to the store, which refuses it.
    auto decoded = protocol::decode_text(nick, command.encoding);
    names.push_back(decoded ? std::move(*decoded) : nick);
  }
  const std::string actor = snapshot.identity().nick.str();
  auto run = channels::change_channel_voices_blocking(services->pool.get(), services->lists, actor, level, *channel,
                                                      names, remove, services->users);
  auto result = co_await std::move(run);
  if (!result) co_return CommandOutcome::FailedWithoutReply;
  // These answers are left out for a sender who switched errors off, even
  // when the command came with a route.
  const bool errors_off = snapshot.identity().mode_error;
  const std::string stored = result->channel_name.empty() ? *channel : result->channel_name;
  using Outcome = channels::VoiceListChange::Outcome;
  if (result->outcome != Outcome::Applied) {
    if (errors_off) co_return session_command::FrameList{};
    switch (result->outcome) {
      case Outcome::NotFound:
        co_return route_payload_always(execution, command,
                                       texts::render_no_such_channel_bytes(
                                           execution.runtime.locale, command.encoding));
      case Outcome::NotOperator:
        co_return route_payload_always(execution, command,
                                       texts::render_permission_denied_body_bytes(
                                           execution.runtime.locale, command.encoding));
      default:
        co_return route_payload_always(execution, command,
                                       texts::render_channel_not_moderated_bytes(
                                           execution.runtime.locale, stored, command.encoding));
    }
  }
  registry::EncodedFrames frames;
  auto line = [&](texts::Key key, std::string_view name) {
    if (errors_off) return;
    append_frames(frames, route_text_always(execution, command, target_line(execution, key, name, stored)));
  };
  const bool cloaked = snapshot.identity().cloaked;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint8_t status = i < result->statuses.size() ? result->statuses[i] : std::uint8_t{1};
    switch (status) {
      case 0: {
        auto notices = channels::notify_channel_voice_change(services->lists.channel, stored, actor, names[i], !remove,
                                                             cloaked);
        if (!notices) {
          observability::write_event_line("OPENNAP_CHANNEL_VOICE_NOTICE_DEGRADED error={}",
                                          channels::describe(notices.error()));
        } else {
          deliver_member_notices(std::move(*notices));
        }
        // Then the channel's operators on linked servers.
        auto remote_operators = features::notify_remote_channel_operators_of_voice(
            execution.runtime, services->lists.channel, stored, actor, names[i], !remove, false,
            execution.services.commands.remote_users.get());
        co_await std::move(remote_operators);
        // The target is told at its terminals in the channel, or with a
        // server message at every terminal when it is not a member.
        auto local = execution.runtime.registry->snapshot_session_by_name(registry::name_key(names[i]));
        if (!local) {
          observability::write_event_line("OPENNAP_CHANNEL_VOICE_NOTICE_DEGRADED error=target-lookup");
        } else if (*local) {
          const auto& identity = (*local)->identity();
          const auto membership =
              channels::query_channel_membership(services->lists.channel, stored, identity.nick, identity.level);
          if (membership.status == 255) {
            observability::write_event_line("OPENNAP_CHANNEL_VOICE_NOTICE_DEGRADED error=membership-lookup");
          } else if (membership.status != 2) {
            const std::string shown = cloaked ? std::string("Operator")
                                              : features::resolve_channel_notice_sender(services->lists.channel,
                                                                                       stored, actor);
            auto notify = features::notify_channel_voice_target(execution.runtime, services->lists.channel,
                                                                names[i], stored, shown, !remove,
                                                                membership.status == 1, false);
            co_await std::move(notify);
          }
        }
        break;
      }
      case 1: line(texts::Key::INVALID_OPERATOR_USERNAME, names[i]); break;
      case 2: line(texts::Key::VOICE3, names[i]); break;
      case 3: line(texts::Key::DEVOICE3, names[i]); break;
      case 4: line(texts::Key::DEVOICE4, names[i]); break;
      default: break;
    }
  }
  auto relay = relay_payload_text(execution, command, actor);
  co_await std::move(relay);
  co_return std::move(frames);
}

}  // namespace brellix::features
