// A private message (205) to a service pseudo-user (OperServ, NickServ,
// ChanServ, MsgServ), handed from the private-message command to the
// service interpreter of the text commands, which reads it as a verb.
#pragma once

#include <optional>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "protocol/shared_bytes.h"
#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"

namespace brellix::features {

// What the interpreter needs besides the runtime: the executor that runs the
// nested commands and, for ChanServ's point transfer, the delivery to users
// of linked servers (may be null).
struct ServiceInterpreterContext {
  const features::CommandRuntime& runtime;
  session_command::CommandExecutor& executor;
  RemoteUserDelivery* remote = nullptr;
  // `allowRegister` as the runtime was built: Users may register their own
  // nick through NickServ.
  bool allow_register = false;
  // The executor's prepared refusal of a password change, which MsgServ
  // "pass" sends as it is; none: such refusals are not answered.
  std::optional<protocol::SharedBytes> password_refusal = std::nullopt;
};

// `command` is the private-message command to a service. Ends with its own
// replies, or with the end of the nested command the verb runs.
runtime::Awaitable<session_command::CommandEnd> interpret_service_message(ServiceInterpreterContext context,
                                                                            session_command::SessionCommand command,
                                                                            session_command::ServiceName service);

}  // namespace brellix::features
