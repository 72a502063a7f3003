// The service pseudo-users OperServ, NickServ, ChanServ and MsgServ: a
// private message (205) addressed to one of them is read as a verb and its
// arguments. A verb answers with private messages from the service, or
// becomes the session command that the equivalent client message would have
// produced and runs inline, in the same task, through the executor.
// The interpreter adds no permission check of its own and writes no event
// line; it ends with its reply list, or with the end of the nested command
// it runs.
// The verb tables of the service pseudo-users and NickServ's answer to a
// verb nobody else took are pure functions over constant tables, safe from
// any thread. (Channel texts that begin with ">" are recognised by the
// executor's text commands.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/accounts/accounts.h"
#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/command/service_messages.h"
#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"
#include "registry/terminal_egress.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"

namespace brellix::features {

// The verb (field 1, decoded in the session's encoding and lower-cased by the
// Unicode rules; "help" when missing or undecodable) and the arguments (the
// payload from field 2 to its end, byte for byte; empty without field 2).
struct ServiceVerb {
  std::string verb;
  protocol::SharedBytes arguments;
};
ServiceVerb read_service_verb(const protocol::SharedBytes& payload, protocol::Encoding encoding);

}  // namespace brellix::features

namespace brellix::features {

// Word tables of the pseudo-user verbs; words compare byte for byte (the
// callers lower-case them first).
std::optional<std::uint16_t> channel_command_type(std::string_view word);
std::optional<std::uint16_t> prefixed_channel_command_type(std::string_view word);
std::optional<std::uint16_t> admin_command_type(std::string_view word);

// NickServ's answer to a private message no verb handler took: the help
// lines for "help" or no verb, else the invalid-command text.
registry::EncodedFrames nickserv_fallback_reply(const CommandRuntime& runtime, const protocol::Message& message,
                                                protocol::Encoding encoding);

}  // namespace brellix::features
