// What operators of linked servers do here: the operator commands forwarded
// in an envelope, another user's data port or link speed, and the filename
// block rules (their privileged broadcasts and ban notices are in
// linked_commands.h).
// Each runs the operation a local operator's command runs, with an actor
// owned by the delivering link.
#pragma once

#include "features/command/linked_message_steps.h"

namespace brellix::features {

// 606, 610, 611, 622, 623, 8124, 10200.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_operator_command(LinkedContext context, LinkMessageOrigin origin,
                                                                    protocol::Message message);

// 613 and 625: another user's data port or link speed.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_target_mutation(LinkedContext context, LinkMessageOrigin origin,
                                                                   protocol::Message message);

// 8031 (clear) and 8032 (add) of the filename block list.
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_block_rule(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message);

}  // namespace brellix::features
