#include "features/command/chat_flood.h"

#include <utility>

#include "channels/channel_notices.h"
#include "features/command/category_notices.h"
#include "features/command/notice_frames.h"
#include "features/command/operation_steps.h"
#include "features/command/privileged_command.h"
#include "observability/admin_action.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "texts/message_renderers.h"
#include "registry/terminal_changes.h"
#include "settings/store/settings_control.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {
namespace {

registry::ChatFloodPolicy read_flood_policy(const features::CommandRuntime& runtime) {
  registry::ChatFloodPolicy policy;  // the fallback of a poisoned cell
  if (!runtime.settings) return policy;
  auto guard = runtime.settings->chat_flood.read();
  if (!guard) return policy;
  const settings::ChatFloodSettings& stored = **guard;
  policy.window_seconds = stored.window_seconds;
  policy.same_message_count = stored.same_message_count;
  policy.total_message_count = stored.total_message_count;
  policy.mute_minutes = stored.mute_minutes;
  policy.enabled = stored.enabled;
  return policy;
}

}  // namespace

runtime::Awaitable<void> relay_privileged_command(features::CommandRuntime runtime, std::uint16_t message_type,
                                                  std::string actor, std::string payload, std::uint8_t relay_flag) {
  auto relay = features::read_link_relay(runtime);
  if (!relay || relay_flag == kRelayFromLink) co_return;
  auto sent = co_await relay->broadcast_privileged_text(message_type, actor, payload, false);
  if (!sent) {
    observability::write_event_line("OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED error={} message_type={}",
                                    features::describe(sent.error()), message_type);
  }
}

runtime::Awaitable<ChatFloodVerdict> check_chat_flood(
    // kept alive by: the calling command, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime,
    // kept alive by: the calling command, which holds the context and awaits this call
    const channels::ChannelContext& channels, ChatFloodRequest request, runtime::SteadyTime now) {
  using Kind = ChatFloodVerdict::Kind;
  ChatFloodVerdict verdict;
  if (!runtime.registry) {
    verdict.kind = Kind::Failed;
    co_return verdict;
  }
  auto state = registry::check_chat_flood(*runtime.registry, request.session, request.channel, request.text,
                                          read_flood_policy(runtime), now);
  if (!state) {
    verdict.kind = Kind::Failed;
    co_return verdict;
  }
  if (*state == registry::FloodVerdict::Allowed) co_return verdict;
  if (*state == registry::FloodVerdict::StillMuted) {
    verdict.kind = Kind::Drop;
    if (!request.error_excluded) {
      auto text = texts::render_channel_cannot_talk_bytes(runtime.locale, request.encoding);
      if (text) {
        if (auto frame = protocol::error_frame(text->view(), runtime.max_payload)) verdict.replies.push_back(std::move(*frame));
      }
    }
    co_return verdict;
  }
  if (!channels::broadcast_channel_public_notice(channels, request.channel, request.username, true)) {
    verdict.kind = Kind::Failed;
    co_return verdict;
  }
  auto notice = features::render_text(runtime, texts::Key::CHAT_FLOOD_WALLOP,
                                     {{"channel", request.channel},
                                      {"server_alias", runtime.server_alias},
                                      {"username", request.username}});
  auto record = observability::new_admin_action(observability::NoticeKind::Flood,
                                                observability::NoticeSourceKind::Server, runtime.server_alias,
                                                request.username);
  observability::add_admin_action_field(record, observability::NoticeField::Channel, request.channel);
  features::send_flood_notice(runtime, notice, std::move(record));
  if (auto relay = features::read_link_relay(runtime)) {
    std::string payload = request.username + " " + request.channel;
    auto sent = co_await relay->broadcast_privileged_text(8028, "", payload, false);
    if (!sent) {
      observability::write_event_line("OPENNAP_FLOODER_LINK_BROADCAST_DEGRADED error={}",
                                      features::describe(sent.error()));
    }
  }
  verdict.kind = Kind::Muzzled;
  co_return verdict;
}

}  // namespace brellix::features
