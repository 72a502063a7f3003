#include <utility>

#include "features/channels/channel_commands.h"
#include "features/channels/channel_lines.h"
#include "features/channels/channel_relays.h"
#include "features/command/notice_frames.h"
#include "features/command/privileged_actor.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

bool quiet(const registry::SessionSnapshot& sender, const SessionCommand& command) {
  return sender.identity().mode_error && !command.reply_route;
}

registry::EncodedFrames route_text_always(const Execution& execution, const SessionCommand& command,
                                          std::string_view text) {
  registry::EncodedFrames frames;
  // Either form carries the text in the sender's encoding.
  auto bytes = protocol::encode_text(text, command.encoding);
  if (!bytes) return frames;
  if (auto frame = features::source_line_frame(execution.runtime, features::reply_source_of(command), bytes->view(), command.encoding)) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

registry::EncodedFrames route_text(const Execution& execution, const SessionCommand& command,
                                   const registry::SessionSnapshot& sender, std::string_view text) {
  if (quiet(sender, command)) return {};
  return route_text_always(execution, command, text);
}

registry::EncodedFrames route_payload_always(const Execution& execution, const SessionCommand& command,
                                             const texts::Payload& payload) {
  registry::EncodedFrames frames;
  if (!payload) return frames;
  if (auto frame = features::source_line_frame(execution.runtime, features::reply_source_of(command), payload->view(),
                                              command.encoding)) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

registry::EncodedFrames route_payload(const Execution& execution, const SessionCommand& command,
                                      const registry::SessionSnapshot& sender, const texts::Payload& payload) {
  if (quiet(sender, command)) return {};
  return route_payload_always(execution, command, payload);
}

registry::EncodedFrames route_rendered(const Execution& execution, const SessionCommand& command,
                                       const registry::SessionSnapshot& sender, PlainRenderer render) {
  if (quiet(sender, command)) return {};
  return route_payload_always(execution, command, render(execution.runtime.locale, command.encoding));
}

void append_frames(registry::EncodedFrames& to, registry::EncodedFrames from) {
  for (auto& frame : from) to.push_back(std::move(frame));
}

// kept alive by: the calling command, which owns the command and awaits this call
runtime::Awaitable<void> relay_payload_text(Execution execution, const SessionCommand& command,
                                            std::string sender) {
  auto payload = protocol::decode_text(command.message.payload.view(), command.encoding);
  if (!payload) co_return;
  auto relay = features::relay_channel_text_to_links(
      execution.runtime,
      features::ChannelTextRelay{command.message.message_type, std::move(sender), std::move(*payload), {}, true});
  co_await std::move(relay);
}

channels::PendingMembershipBatch membership_batch(std::vector<channels::MemberDelivery> deliveries) {
  return channels::PendingMembershipBatch(channels::terminal_deliveries(std::move(deliveries)));
}

void deliver_member_notices(std::vector<channels::MemberDelivery> deliveries) {
  auto batch = channels::terminal_deliveries(std::move(deliveries));
  if (!batch.empty()) channels::deliver_membership_notifications(std::move(batch));
}

}  // namespace brellix::features
