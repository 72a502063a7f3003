// Command words: the verb tables of the service pseudo-users, and
// NickServ's answer to a verb nobody else took. (Channel texts that begin
// with ">" are recognised by the executor's text commands.)
// Pure functions over constant tables, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "protocol/frame.h"
#include "registry/terminal_egress.h"
#include "protocol/text_payload.h"

namespace brellix::effects {

// Word tables of the pseudo-user verbs; words compare byte for byte (the
// callers lower-case them first).
std::optional<std::uint16_t> channel_command_type(std::string_view word);
std::optional<std::uint16_t> prefixed_channel_command_type(std::string_view word);
std::optional<std::uint16_t> admin_command_type(std::string_view word);

// NickServ's answer to a private message no verb handler took: the help
// lines for "help" or no verb, else the invalid-command text.
registry::EncodedFrames nickserv_fallback_reply(const CommandRuntime& runtime, const protocol::Message& message,
                                                protocol::Encoding encoding);

}  // namespace brellix::effects
