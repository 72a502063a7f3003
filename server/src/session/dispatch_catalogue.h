// The catalogue of client messages that a logged-in session forwards: for
// each message type its parser, what a malformed payload becomes, how the
// command is sent and whether the terminal's queued output is written right
// after the reply. Each feature lists the rows of the types its handlers
// run; this joins them into one lookup. The command runs by its message
// type's handler; the session dispatch reads its decisions from here.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "features/command/catalogue_row.h"
#include "protocol/frame.h"
#include "session_command/command_kind.h"
#include "session_command/session_command.h"
#include "protocol/text_payload.h"

namespace brellix::session {

using features::CatalogueEntry;
using features::Forwarding;
using features::MalformedRule;
using features::MessageParser;

// The entry of a type the online dispatch forwards; null for the types it
// answers itself, drops, hands to the login phase or does not know.
const CatalogueEntry* catalogue_entry(std::uint16_t message_type);

// A catalogued message read as its row says: the command's kind
// (`RefusedPayload` for a payload a Refusal row's parser refuses, and for
// an empty payload of a Refusal row taken whole; `ClientMessage` otherwise)
// and the parser's value, absent for a type taken whole and for a malformed
// payload forwarded all the same.
struct CataloguedRead {
  session_command::SessionCommandKind kind;
  std::optional<session_command::ParsedMessage> parsed;
};

// Why a catalogued message goes no further: a Drop row's parser refused
// it, or an UnknownType row's parser did (a global user list query whose
// text does not decode), which counts as a type the server does not know.
enum class Unread : std::uint8_t { Dropped, UnknownType };

std::expected<CataloguedRead, Unread> read_catalogued(const CatalogueEntry& entry, const protocol::Message& message,
                                                      protocol::Encoding encoding);

// The message read by its type's parser; nothing for a type without one
// here, or a payload the parser refuses.
std::optional<session_command::ParsedMessage> parse_catalogued_message(const protocol::Message& message,
                                                                       protocol::Encoding encoding);

}  // namespace brellix::session
