// What linked servers change of accounts here: a registered account as a
// linked server knows it (8020), another user's password set by one of its
// administrators (753), and a remote user's own new password (701).
#pragma once

#include "features/command/linked_message_steps.h"

namespace brellix::features {

// 8020: a registered account of a linked server.
runtime::Awaitable<LinkHandlerOutcome> apply_registered_account(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message);

// 753: another user's password, set by a remote administrator.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_password_change(LinkedContext context, LinkMessageOrigin origin,
                                                                   protocol::Message message);

// 701: a remote user's own password.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_own_password(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message);

}  // namespace brellix::features
