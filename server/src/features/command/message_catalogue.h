// The message table: every client message type that a logged-in session
// hands on, with its parser, what a malformed payload becomes, how the
// session waits for the reply, whether the terminal's queued output is
// written right after it, and the handler that runs it. Each feature lists
// the rows of its types; this joins them into the one lookup by type that
// the session's dispatch, the console and the executor read, so that a
// type's parse and its handler are found in one row.
// Constant data; the parsers are pure and safe on any thread.
// Declared here, beside the row type every feature fills, so that a feature
// may look a type up; defined in features/dispatch/, above every feature
// whose rows it joins.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "features/command/catalogue_row.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "session_command/command_kind.h"
#include "session_command/session_command.h"

namespace brellix::features {

// The row of a type the online dispatch hands on; null for the types the
// session answers itself, drops, hands to the login phase or does not know.
const CatalogueRow* catalogue_row(std::uint16_t message_type);

// The handler that runs a client message of `row`: the type's own, or for a
// payload its parser refused (`RefusedPayload`) the row's refusal, which is
// "Invalid arguments" where the row names none.
CommandHandler handler_of(const CatalogueRow& row, session_command::SessionCommandKind kind);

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

}  // namespace brellix::features
