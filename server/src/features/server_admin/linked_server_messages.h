// What linked servers send about their users' dealings with this server:
// server-variable commands (8033), reply lines of commands run against
// another server (8034), server pings of users (750) and the server ping
// between servers (10120).
#pragma once

#include "features/command/linked_message_steps.h"

namespace brellix::features {

// 8033: a server-variable command of a remote user against this server.
runtime::Awaitable<LinkHandlerOutcome> run_remote_server_variable(LinkedContext context, LinkMessageOrigin origin,
                                                                  protocol::Message message);

// 8034 (a reply line for a user), 750 (a user's server ping) and 10120 (the
// server ping between servers).
runtime::Awaitable<LinkHandlerOutcome> deliver_command_reply(LinkedContext context, LinkMessageOrigin origin,
                                                             protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> answer_user_ping(LinkedContext context, LinkMessageOrigin origin,
                                                        protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> handle_server_ping(LinkedContext context, LinkMessageOrigin origin,
                                                          protocol::Message message);

}  // namespace brellix::features
