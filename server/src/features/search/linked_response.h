// Frames that a linked server relays to a local user (8100): transfer answers
// (204, 206, 501, 607, 609, 642) go to the terminals that the return routes
// pick (the terminal that asked, or the one sharing the file), each in its own
// encoding; a user who is not here is reached along its own route, and a
// peer-unreachable (206) or accept-failed (609) notice for a guild peer's user
// goes to that peer. Also the payload rule of private messages (205) relayed
// from a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "features/command/brokering_context.h"
#include "registry/remote_users.h"
#include "runtime/task_set.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// True for the inner types that take the transfer-answer path.
bool is_linked_transfer_answer(std::uint16_t inner_type);

// `inner` carries the payload in the link's text mode (`link_encoding`).
// Delivered when a terminal took it; Refused when none could (no picked
// terminal, a payload no terminal can read, a user on no route).
runtime::Awaitable<registry::DeliveryOutcome> route_linked_transfer_answer(BrokeringContext context,
                                                                           std::string target_nick,
                                                                           protocol::Message inner,
                                                                           registry::OwningLink arriving,
                                                                           protocol::Encoding link_encoding);

// Routes one frame relayed to `target_nick` (an addressed link message, 8100,
// arriving on `arriving`, its payload in the link's text mode): transfer
// answers as above, browse answers to the browse's plan (a browse end, 213,
// ends it in a task spawned into `tasks`), private messages, texts, pings and
// anything else to the target's terminals, or along the target's own route when
// it is not here. The sender (the payload's first field) must be a user of the
// arriving link, except for pings, pongs, messages of the server itself and the
// frames whose first field is no sender (403, 404, 821, 822, 201); a sender the
// target ignores is dropped as if delivered.
runtime::Awaitable<registry::DeliveryOutcome> route_linked_frame(BrokeringContext context, std::string target_nick,
                                                                 protocol::Message inner,
                                                                 registry::OwningLink arriving, protocol::Encoding link_encoding,
                                                                 // kept alive by: the service that owns the task set and outlives its tasks
                                                                 runtime::TaskSet& tasks);

// A relayed private message (205) "sender target text...": the range of the
// target field and the payload for the target ("sender " followed by the text
// from the third field on); none with fewer than two fields or an empty one of
// the two.
struct RebuiltPrivateMessage {
  std::pair<std::size_t, std::size_t> target;  // offset and length in the payload
  std::string payload;
};
std::optional<RebuiltPrivateMessage> rebuild_relayed_private_message(std::string_view payload);

}  // namespace brellix::features
