// What users of linked servers negotiate with users here: transfer requests
// and answers (203, 500, 608, 609), queue-limit notices (619) and direct
// browse (640, 641). The sender is never in an envelope and must be a user
// the delivering link owns.
#pragma once

#include "features/command/linked_message_steps.h"

namespace brellix::features {

runtime::Awaitable<LinkHandlerOutcome> relay_link_transfer(LinkedContext context, LinkMessageOrigin origin,
                                                           protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> relay_link_queue_limit(LinkedContext context, LinkMessageOrigin origin,
                                                              protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> relay_link_direct_browse(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message);

}  // namespace brellix::features
