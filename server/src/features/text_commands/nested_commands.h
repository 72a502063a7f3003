// Service verbs as nested commands: the message type that a ChanServ or
// OperServ word stands for, and the session command that the session engine
// would have made of a client message of that type and payload, carrying the
// service as its reply route. The interpreter runs the command inline
// through the executor, so the command's handler answers as the service.
// Pure functions; the command is moved to the executor, never shared.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "protocol/shared_bytes.h"
#include "session_command/session_command.h"

namespace brellix::features {

// The nested command for a message of `message_type` with `payload` (the
// verb's arguments as typed), from the private-message command `origin`
// (session, encoding and peer copied; the reply is not touched), answering
// as `service`. A payload that does not parse gives the command without its
// parsed value, as a malformed client frame does. Nothing for a type no
// service verb stands for. `now_unix`: the time a linked servers request (10112) carries.
std::optional<session_command::SessionCommand> build_nested_command(std::uint16_t message_type,
                                                                    const protocol::SharedBytes& payload,
                                                                    const session_command::SessionCommand& origin,
                                                                    session_command::ServiceName service,
                                                                    std::uint64_t now_unix);

}  // namespace brellix::features
