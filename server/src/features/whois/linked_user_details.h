// The details linked servers report of their own users: the data port
// (703) and the figures, shared files and link speed (8017), kept in the
// remote-user table; a change of the shared files or the speed is told to
// the guild through the link side. And what such a user states of itself
// in an envelope: its link speed (700) and its transfer counters (8112).
#pragma once

#include "features/command/linked_message_steps.h"

namespace brellix::features {

// 703 and 8017, applied to the user only for the link that owns it; a
// message that does not parse changes nothing. Always handled.
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_user_details(LinkedContext context, LinkMessageOrigin origin,
                                                                  protocol::Message message);

// 700 and 8112 of the sending user itself: refused outside an envelope or
// from a user the delivering link does not own; a value out of range
// changes nothing.
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_own_figures(LinkedContext context, LinkMessageOrigin origin,
                                                                 protocol::Message message);

}  // namespace brellix::features
