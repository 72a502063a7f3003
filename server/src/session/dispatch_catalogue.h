// The catalogue of client messages that a logged-in session forwards: for
// each message type the command kind it becomes, what a malformed payload
// becomes, how the command is sent and whether the terminal's queued output
// is written right after the reply. The dispatch reads its decisions from
// here. Constant data.
#pragma once

#include <cstdint>
#include <optional>

#include "session_command/command_kind.h"

namespace brellix::session {

enum class Forwarding : std::uint8_t {
  Watched,      // frames; the drain only for the catalogued kind
  Unwatched,    // frames; the drain for a malformed form too
  ShareWait,    // kind 78: the share request waits
  ChannelList,  // kind 48: the channel-list wait
  Stream,       // kind 73: the streamed reply
  Membership,   // kinds 49, 50: frames, then the membership batch
  Topic,        // kind 56: its own helper, held items written after the reply
  ChannelQuery, // kind 58 for a channel command; 57 otherwise
};

enum class MalformedRule : std::uint8_t {
  SameKind,      // forwarded with the parsed value absent
  OtherKind,     // forwarded as `malformed_kind`
  Drop,          // dropped silently
  Unparsed,      // the message is forwarded whole, never parsed
};

struct CatalogueEntry {
  session_command::SessionCommandKind kind;
  MalformedRule malformed;
  session_command::SessionCommandKind malformed_kind;  // OtherKind only
  Forwarding forwarding;
  bool drain;
};

// The entry of a type the online dispatch forwards; nothing for the types it
// answers itself, drops, hands to the login phase or does not know.
std::optional<CatalogueEntry> catalogue_entry(std::uint16_t message_type);

}  // namespace brellix::session
