// A row of the message table: for one client message type that a logged-in
// session hands on, its parser, what a malformed payload becomes, how the
// session waits for the reply and whether the terminal's queued output is
// written right after it, and the handler that runs the command (with the
// one that answers a refused payload). Each feature lists the rows of its
// types (features/<feature>/<feature>_messages.h); message_catalogue.h
// joins them into the one lookup by type that the session's dispatch, the
// console and the executor all read.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"

namespace brellix::features {

struct Execution;
struct PlainCall;

// A command's handler: runs it to its end, which carries its answer.
using CommandHandler = runtime::Awaitable<session_command::CommandEnd> (*)(Execution execution,
                                                                          session_command::SessionCommand command);

// A handler's plain-call form (see session_command::CommandExecutor::run_direct)
// for a type whose commands mostly end without waiting. Nothing, with
// `command` left as it was, for a command that needs the handler itself.
using DirectHandler = std::optional<session_command::DirectRun> (*)(PlainCall call,
                                                                   session_command::SessionCommand& command);

enum class Forwarding : std::uint8_t {
  Watched,         // frames; the drain only for a payload its parser read
  Unwatched,       // frames; the drain for a malformed form too
  ShareWait,       // share messages: the share request waits
  Membership,      // 400 (join), 401 (part): frames, then the membership batch
  Topic,           // 410 (channel topic): its own helper, held items written after the reply
  ChannelQuery,    // 402, 403 (public channel message): the channel-query probe for a channel command
};

// What a payload that the type's parser refuses becomes; for a type taken
// whole, what an empty payload becomes (Unparsed or Refusal only).
enum class MalformedRule : std::uint8_t {
  Unparsed,     // forwarded with the parsed value absent
  Refusal,      // forwarded as a refused payload: its type's refusal answers
  Drop,         // dropped silently
  UnknownType,  // counted as a type the server does not know
};

// A type's parser: the typed value, or nothing when it refuses the payload.
// `encoding`: the sender's text flag.
using MessageParser = std::optional<session_command::ParsedMessage> (*)(const protocol::Message& message,
                                                                       protocol::Encoding encoding);

struct CatalogueEntry {
  // Null: the message is forwarded whole, never parsed.
  MessageParser parse;
  MalformedRule malformed;
  Forwarding forwarding;
  bool drain;
};

struct CatalogueRow {
  std::uint16_t type;
  CatalogueEntry entry;
  CommandHandler handler;
  // The answer to a payload the parser refused; null: "Invalid arguments".
  CommandHandler refused = nullptr;
  // The plain-call form of `handler`, where it has one.
  DirectHandler direct = nullptr;
};

// How a feature writes its rows.
namespace catalogue {

// A parser of the protocol library as a catalogue parser. OtherType never
// happens here: each row names its type's own parser.
template <auto Parse>
std::optional<session_command::ParsedMessage> by(const protocol::Message& message, protocol::Encoding /*encoding*/) {
  auto outcome = Parse(message);
  if (!outcome.is_parsed()) return std::nullopt;
  return session_command::ParsedMessage(std::move(outcome).value());
}

constexpr CatalogueEntry same(MessageParser parse, Forwarding forwarding, bool drain = false) {
  return {parse, MalformedRule::Unparsed, forwarding, drain};
}
constexpr CatalogueEntry refused(MessageParser parse, Forwarding forwarding, bool drain = false) {
  return {parse, MalformedRule::Refusal, forwarding, drain};
}
constexpr CatalogueEntry dropped(MessageParser parse, Forwarding forwarding, bool drain = false) {
  return {parse, MalformedRule::Drop, forwarding, drain};
}
constexpr CatalogueEntry unknown_when_refused(MessageParser parse, Forwarding forwarding, bool drain = false) {
  return {parse, MalformedRule::UnknownType, forwarding, drain};
}
constexpr CatalogueEntry whole(Forwarding forwarding, bool drain = false) {
  return {nullptr, MalformedRule::Unparsed, forwarding, drain};
}
// Taken whole, but an empty payload is refused.
constexpr CatalogueEntry whole_unless_empty(Forwarding forwarding, bool drain = false) {
  return {nullptr, MalformedRule::Refusal, forwarding, drain};
}

}  // namespace catalogue

}  // namespace brellix::features
