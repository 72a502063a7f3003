// Small sends to linked servers for the command executor: a server ping
// (750) to the link of a named server, and a named text or payload (8033) to
// one linked server or to all of them. The first field is put in the link's
// text mode; a name or text that cannot be carried is not sent.
#pragma once

#include <string>

#include "features/command/brokering_context.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// A server ping (750) "user text" to the link of `server_name`, the text bytes unchanged.
runtime::Awaitable<bool> forward_server_ping_over_link(BrokeringContext context, std::string server_name,
                                                       std::string user_name, std::string text);

// A named text (8033) "name text" to the link of `server_name`; `text` comes in the
// caller's encoding (UTF-8 when `encoding`, else CP932) and is converted to
// the link's.
runtime::Awaitable<bool> send_named_text_over_link(BrokeringContext context, std::string server_name,
                                                   std::string name, std::string text, protocol::Encoding encoding);

// A named text (8033) "name payload" to every linked server: the name encoded by `encoding`,
// the payload bytes unchanged.
runtime::Awaitable<bool> send_named_payload_over_link(BrokeringContext context, std::string name,
                                                      std::string payload, protocol::Encoding encoding);

}  // namespace brellix::features
