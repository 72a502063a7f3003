// What users of linked servers send to users of this server: private
// messages (205).
#include <string>
#include <utility>

#include "brokering/linked_response.h"
#include "brokering/linked_share_service.h"
#include "links/relayed/relayed_steps.h"
#include "protocol/text_payload.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::links::relayed {

runtime::Awaitable<Outcome> relay_link_private_message(Context context, LinkMessageOrigin origin,
                                                       protocol::Message message) {
  const std::string_view payload = message.payload.view();
  auto rebuilt = brokering::rebuild_relayed_private_message(payload);
  if (!rebuilt) {
    write_line("BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields");
    co_return Outcome::Refused;
  }
  const bool raw = origin.text_flag != 0;
  auto target = protocol::decode_payload_text(payload.substr(rebuilt->target.first, rebuilt->target.second), raw);
  if (!target) {
    write_line("BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=target-encoding");
    co_return Outcome::Refused;
  }
  // The delivery checks the sender against the link, the recipient's
  // preferences, ignore list and byte limit, and drops silently.
  if (auto queries = context->linked_queries) {
    protocol::Message outbound{205, protocol::SharedBytes::copy_of(rebuilt->payload)};
    registry::OwningLink route{origin.generation, static_cast<std::uint32_t>(origin.route_id)};
    auto delivering = queries->route_frame(std::move(*target), std::move(outbound), route, raw);
    (void)co_await std::move(delivering);
  }
  co_return Outcome::NotPassedOn;
}

}  // namespace brellix::links::relayed
