// Private messages (205) from users of linked servers: the sender checked
// against the delivering link by the linked share queries, then delivered
// as a local private message is; and their message-service commands (10502
// to 10504), applied here once the delivering link is found to own the
// sender.
#pragma once

#include "features/command/linked_message_steps.h"

namespace brellix::features {

runtime::Awaitable<LinkHandlerOutcome> relay_link_private_message(LinkedContext context, LinkMessageOrigin origin,
                                                                  protocol::Message message);

// 10502 to 10504 from a sender the delivering link owns: Fatal for a sender
// it does not own or a text that cannot be read, else Handled.
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_msgserv(LinkedContext context, LinkMessageOrigin origin,
                                                             protocol::Message message);

}  // namespace brellix::features
