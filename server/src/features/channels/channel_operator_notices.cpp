#include "features/channels/channel_operator_notices.h"

#include <utility>

#include "channels/channel_views.h"
#include "features/channels/channel_lines.h"
#include "features/channels/channel_notices.h"
#include "features/command/notice_frames.h"
#include "features/command/message_delivery.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/user_egress.h"
#include "texts/composite_renderers.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

constexpr std::uint16_t kChannelMessage = 403;

// The local user's terminals, or nothing for an unknown, remote or
// unreadable target.
std::optional<std::vector<registry::TerminalTarget>> local_terminals(const features::CommandRuntime& runtime,
                                                                     std::string_view target) {
  if (!runtime.egress) return std::nullopt;
  auto route = runtime.egress->resolve_user_route(target);
  if (!route) return std::nullopt;
  const auto* local = std::get_if<registry::LocalUserRoute>(&*route);
  if (local == nullptr) return std::nullopt;
  return runtime.egress->expand_user_terminals(local->target);
}

// A 404 of the text rendered per terminal; true when one of them took it or
// every terminal was skipped for its encoding.
template <typename Render>
runtime::Awaitable<bool> deliver_error_form(features::CommandRuntime runtime,
                                            std::vector<registry::TerminalTarget> terminals, Render render) {
  if (terminals.empty()) co_return false;
  std::optional<UserDelivery> folded;
  for (const auto& terminal : terminals) {
    const protocol::Encoding encoding = terminal.snapshot ? terminal.snapshot->identity().encoding : protocol::Encoding::Cp932;
    auto text = render(encoding);
    if (!text) continue;
    const auto message = protocol::error_message(std::move(*text));
    auto delivery = deliver_user_message(runtime, terminal, message, nullptr);
    const auto outcome = co_await std::move(delivery);
    folded = combine_deliveries(folded, outcome);
  }
  co_return !folded || *folded == UserDelivery::Local;
}

registry::EncodedFrames reply_frames(const features::CommandRuntime& runtime, const OperatorChangeReport& report,
                                     const texts::Payload& bytes) {
  registry::EncodedFrames frames;
  if (!report.encoding) return frames;
  const protocol::Encoding encoding = *report.encoding;
  // Either form carries the payload, rendered in the actor's encoding.
  if (!bytes) return frames;
  if (report.source) {
    if (auto frame = features::build_server_text_frame(runtime, *report.source, bytes->view(), encoding)) {
      frames.push_back(std::move(*frame));
    }
    return frames;
  }
  if (auto frame = protocol::error_frame(bytes->view(), runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace

runtime::Awaitable<void> notify_channel_voice_target(features::CommandRuntime runtime,
                                                     channels::ChannelContext channels, std::string target,
                                                     std::string channel, std::string actor_label, bool voiced,
                                                     bool target_in_channel, bool server_form) {
  auto terminals = local_terminals(runtime, target);
  if (!terminals) co_return;
  bool reached = false;
  if (target_in_channel) {
    features::VoiceNotice notice{runtime.locale, actor_label, voiced, server_form && voiced, true};
    reached = features::notify_other_terminals_in_channel(runtime, channels, target, channel, notice);
  } else {
    auto render = [&](protocol::Encoding encoding) {
      return texts::render_voice_notice_bytes(runtime.locale, actor_label, channel, voiced, server_form && voiced, encoding);
    };
    auto deliver = deliver_error_form(runtime, std::move(*terminals), render);
    reached = co_await std::move(deliver);
  }
  if (!reached) observability::write_event_line("BRELLIX_CHANNEL_VOICE_NOTICE_DEGRADED target-delivery");
}

runtime::Awaitable<void> notify_channel_operator_target(features::CommandRuntime runtime,
                                                        channels::ChannelContext channels, std::string target,
                                                        std::string channel, bool deopped, bool target_in_channel) {
  auto terminals = local_terminals(runtime, target);
  if (!terminals) co_return;
  bool reached = false;
  if (target_in_channel) {
    features::OperatorNotice notice{runtime.locale, deopped, true};
    reached = features::notify_other_terminals_of_channel(runtime, channels, target, channel, notice);
  } else {
    auto render = [&](protocol::Encoding encoding) -> texts::Payload {
      return texts::render_chanop_change_bytes(runtime.locale, channel, !deopped, encoding);
    };
    auto deliver = deliver_error_form(runtime, std::move(*terminals), render);
    reached = co_await std::move(deliver);
  }
  if (!reached) observability::write_event_line("BRELLIX_CHANNEL_OPERATOR_NOTICE_DEGRADED target-delivery");
}

runtime::Awaitable<registry::EncodedFrames> report_channel_operator_changes(features::CommandRuntime runtime,
                                                                           channels::ChannelContext channels,
                                                                           OperatorChangeReport report) {
  registry::EncodedFrames replies;
  for (std::size_t i = 0; i < report.targets.size() && i < report.results.size(); ++i) {
    const std::string& target = report.targets[i];
    const texts::TextParam name_only[] = {{"username", target}};
    const protocol::Encoding encoding = report.encoding.value_or(protocol::Encoding::Cp932);
    auto refusal = [&](bool already_operator, bool deop_denied) {
      return texts::render_chanop_error_bytes(runtime.locale, target, report.channel, already_operator, deop_denied,
                                              encoding);
    };
    std::optional<texts::Payload> text;
    switch (report.results[i]) {
      case 0: {
        features::send_channel_operator_notice(runtime, report.actor, target, report.channel, report.deop);
        if (i >= report.presence.size() || report.presence[i] == 2) break;
        auto notify = notify_channel_operator_target(runtime, channels, target, report.channel, report.deop,
                                                     report.presence[i] == 1);
        co_await std::move(notify);
        break;
      }
      case 3:
        text = refusal(true, false);
        break;
      case 4:
        text = refusal(false, false);
        break;
      case 5:
        text = report.deop ? refusal(false, true) : refusal(true, false);
        break;
      case 6:
        text = texts::payload_of(protocol::encode_text(
            texts::render_protocol_text(texts::Key::INVALID_OPERATOR_USERNAME, runtime.locale, name_only), encoding));
        break;
      default:
        break;
    }
    if (text) {
      for (auto& frame : reply_frames(runtime, report, *text)) replies.push_back(std::move(frame));
    }
  }
  co_return replies;
}

runtime::Awaitable<void> notify_remote_channel_operators_of_voice(features::CommandRuntime runtime,
                                                                  channels::ChannelContext channels,
                                                                  std::string channel, std::string actor,
                                                                  std::string target, bool voiced, bool server_issued,
                                                                  RemoteUserDelivery* remote) {
  if (!runtime.egress) co_return;
  auto members = runtime.egress->remote_users().list_remote_channel_members(channel);
  if (!members) {
    observability::write_event_line("BRELLIX_CHANNEL_VOICE_NOTICE_DEGRADED remote-operator-list");
    co_return;
  }
  const std::string actor_shown =
      server_issued ? actor : features::resolve_channel_notice_sender(channels, channel, actor);
  auto target_shown = channels::channel_display_name_for(channels, channel, target);
  if (!target_shown) {
    observability::write_event_line("BRELLIX_CHANNEL_VOICE_NOTICE_DEGRADED notice-name error={}",
                                    channels::describe(target_shown.error()));
    co_return;
  }
  const auto line =
      texts::render_voice_change_bytes(runtime.locale, actor_shown, *target_shown, voiced, server_issued, kLinkEncoding);
  for (const auto& member : *members) {
    auto membership = channels::query_channel_membership(channels, channel, member.nick,
                                                         static_cast<registry::UserLevel>(member.level));
    if (membership.status == 2 || membership.status == 255 || membership.is_operator == 0) continue;
    auto route = runtime.egress->resolve_user_route(member.nick);
    if (!route || !std::holds_alternative<registry::RemoteUserRoute>(*route)) continue;
    auto name = protocol::encode_text(channel, kLinkEncoding);
    if (!line || !name) continue;
    std::string payload = name->to_string();
    payload += " Server ";
    payload.append(line->view());
    protocol::Message message{kChannelMessage, protocol::SharedBytes::copy_of(payload)};
    auto delivery = deliver_user_message(runtime, route_target(*route), message, remote);
    const auto outcome = co_await std::move(delivery);
    if (!delivered(outcome)) {
      observability::write_event_line("BRELLIX_CHANNEL_VOICE_NOTICE_DEGRADED remote-operator-delivery");
    }
  }
}

}  // namespace brellix::features
