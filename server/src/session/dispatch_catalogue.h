// The catalogue of client messages that a logged-in session forwards: for
// each message type its parser, what a malformed payload becomes, how the
// command is sent and whether the terminal's queued output is written right
// after the reply. The command runs by its message type's handler; the
// session dispatch reads its decisions from here.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "protocol/frame.h"
#include "session_command/command_kind.h"
#include "session_command/session_command.h"
#include "protocol/text_payload.h"

namespace brellix::session {

enum class Forwarding : std::uint8_t {
  Watched,      // frames; the drain only for a payload its parser read
  Unwatched,    // frames; the drain for a malformed form too
  ShareWait,       // share messages: the share request waits
  ChannelList,     // 617: the channel-list wait
  Stream,          // the ignore list: the streamed reply
  Membership,      // 400, 401: frames, then the membership batch
  Topic,           // 410: its own helper, held items written after the reply
  ChannelQuery,    // 402, 403: the channel-query probe for a channel command
  TransferCounts,  // the transfer counts: a reply only for a known terminal
};

// What a payload that the type's parser refuses becomes.
enum class MalformedRule : std::uint8_t {
  Unparsed,  // forwarded with the parsed value absent
  Refusal,   // forwarded as a refused payload: its type's refusal answers
  Drop,      // dropped silently
};

// A type's parser: the typed value, or nothing when it refuses the payload.
// `encoding`: the sender's text flag.
using MessageParser = std::optional<session_command::ParsedMessage> (*)(const protocol::Message& message,
                                                                       protocol::Encoding encoding);

struct CatalogueEntry {
  // Null: the message is forwarded whole, never parsed.
  MessageParser parse;
  MalformedRule malformed;  // with a parser only
  Forwarding forwarding;
  bool drain;
};

// The entry of a type the online dispatch forwards; null for the types it
// answers itself, drops, hands to the login phase or does not know.
const CatalogueEntry* catalogue_entry(std::uint16_t message_type);

// A catalogued message read as its row says: the command's kind
// (`RefusedPayload` for a payload a Refusal row's parser refuses, and for
// an empty 600; `ClientMessage` otherwise) and the parser's value, absent
// for a type taken whole and for a malformed payload forwarded all the same.
struct CataloguedRead {
  session_command::SessionCommandKind kind;
  std::optional<session_command::ParsedMessage> parsed;
};

// Why a catalogued message goes no further: a Drop row's parser refused
// it, or it is a 831 whose text does not decode, which counts as a type
// the server does not know.
enum class Unread : std::uint8_t { Dropped, UnknownType };

std::expected<CataloguedRead, Unread> read_catalogued(const CatalogueEntry& entry, const protocol::Message& message,
                                                      protocol::Encoding encoding);

// The message read by its type's parser; nothing for a type without one
// here, or a payload the parser refuses.
std::optional<session_command::ParsedMessage> parse_catalogued_message(const protocol::Message& message,
                                                                       protocol::Encoding encoding);

}  // namespace brellix::session
