// Messages one user sends to another through the server without the private
// message rules: the user ping (751, 752), the data-port error report (626),
// the redirect and cycle requests (821, 822) of Elite users and the
// anonymous private message (8121) shown as coming from "Server".
// Each runs in its command's task; registry lookups return copies and every
// delivery re-checks its terminal. Users of linked servers are reached
// through `remote` (none: they count as gone).
// The .cpp also holds the session's entry points of the message commands
// that the executor's tag table names (anonymous private message, wallop,
// announcement, ping, data-port error, redirect or cycle, repeated login),
// declared in features/command/user_commands.h; the private message's is in
// private_messages.cpp, beside its handler.
#pragma once

#include <optional>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/command/message_delivery.h"
#include "features/command/privileged_command.h"
#include "protocol/frame.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct UserMessageCommand {
  registry::SessionKey sender;
  protocol::Message message;
  // The sender's payloads are UTF-8 instead of CP932.
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // Set for a command made by a service pseudo-user's verb.
  std::optional<features::ServerTextSource> source;
};

// User ping (751) or its answer (752): the frame reaches every terminal of the
// named user with the sender's name in place of the target's.
runtime::Awaitable<MessageReplies> relay_user_ping(features::CommandRuntime runtime, UserMessageCommand command,
                                                   RemoteUserDelivery* remote = nullptr);

// Data-port error (626): every terminal of the named user gets a 626 naming
// the reporter.
runtime::Awaitable<MessageReplies> relay_data_port_error(features::CommandRuntime runtime,
                                                         UserMessageCommand command,
                                                         RemoteUserDelivery* remote = nullptr);

// Redirect (821) or cycle (822) from an Elite or the Console: the request
// without its first field reaches every terminal of a user of lower level, byte
// for byte.
runtime::Awaitable<registry::EncodedFrames> redirect_or_cycle_user(features::CommandRuntime runtime,
                                                                   UserMessageCommand command,
                                                                   RemoteUserDelivery* remote = nullptr);

// Anonymous private message (8121) from an Elite or the Console to a user
// below Moderator.
runtime::Awaitable<MessageReplies> send_anonymous_private_message(features::CommandRuntime runtime,
                                                                  UserMessageCommand command,
                                                                  RemoteUserDelivery* remote = nullptr);

}  // namespace brellix::features
