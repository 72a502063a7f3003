// Private messages (205) from users of linked servers: the sender checked
// against the delivering link by the linked share queries, then delivered
// as a local private message is.
#pragma once

#include "features/command/linked_message_steps.h"

namespace brellix::features {

runtime::Awaitable<LinkHandlerOutcome> relay_link_private_message(LinkedContext context, LinkMessageOrigin origin,
                                                                  protocol::Message message);

}  // namespace brellix::features
