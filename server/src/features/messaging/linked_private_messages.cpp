// Private messages (205) and message-service commands (10502 to 10504) from
// users of linked servers.
#include "features/messaging/linked_private_messages.h"

#include <string>
#include <utility>

#include "features/command/linked_actor.h"
#include "features/messaging/offline_messages.h"
#include "features/search/search.h"
#include "protocol/text_payload.h"

namespace brellix::features {

runtime::Awaitable<LinkHandlerOutcome> relay_link_private_message(LinkedContext context, LinkMessageOrigin origin,
                                                                  protocol::Message message) {
  const std::string_view payload = message.payload.view();
  auto rebuilt = features::rebuild_relayed_private_message(payload);
  // Two spaces after the sender leave the target field empty.
  const auto space = payload.find(' ');
  if (rebuilt && space + 1 < payload.size() && payload[space + 1] == ' ') rebuilt.reset();
  if (!rebuilt) {
    write_line("BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields");
    co_return LinkHandlerOutcome::Refused;
  }
  const protocol::Encoding encoding = origin.encoding();
  auto target = protocol::decode_text(payload.substr(rebuilt->target.first, rebuilt->target.second), encoding);
  if (!target) {
    write_line("BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=target-encoding");
    co_return LinkHandlerOutcome::Refused;
  }
  // A text that is one quoted field is delivered without its quotes.
  const std::size_t text_at = rebuilt->payload.find(' ') + 1;
  std::string_view text = std::string_view(rebuilt->payload).substr(text_at);
  if (text.size() >= 2 && text.front() == '"' && text.find('"', 1) == text.size() - 1) {
    rebuilt->payload = rebuilt->payload.substr(0, text_at) + std::string(text.substr(1, text.size() - 2));
  }
  // The delivery checks the sender against the link, the recipient's
  // preferences, ignore list and byte limit, and drops silently.
  protocol::Message outbound{205, protocol::SharedBytes::copy_of(rebuilt->payload)};
  auto delivering =
      context->linked_queries->route_frame(std::move(*target), std::move(outbound), origin.owning_link(), encoding);
  (void)co_await std::move(delivering);
  co_return LinkHandlerOutcome::NotPassedOn;
}

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_msgserv(LinkedContext context, LinkMessageOrigin origin,
                                                             protocol::Message message) {
  const auto type = message.message_type;
  const protocol::Encoding encoding = origin.encoding();
  // The sender alone is a whole payload here: the rest may be empty.
  std::string_view payload = message.payload.view();
  protocol::Message checked = message;
  if (payload.find(' ') == std::string_view::npos) {
    checked.payload = protocol::SharedBytes::copy_of(std::string(payload) + " ");
  }
  auto sender = check_remote_actor(linked_remote_users(context), origin, checked, ActorRules{false, std::nullopt});
  if (!sender) co_return LinkHandlerOutcome::Fatal;
  auto rest = protocol::decode_text(checked.payload.view().substr(sender->rest_offset), encoding);
  if (!rest) co_return LinkHandlerOutcome::Fatal;
  auto running = features::apply_linked_msgserv_message(features::clone_command_runtime(context->runtime), type,
                                                       sender->name, std::move(*rest));
  (void)co_await std::move(running);
  co_return LinkHandlerOutcome::Handled;
}

}  // namespace brellix::features
