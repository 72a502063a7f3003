// The typed value of a client message that the online dispatch forwards:
// each catalogued message type read by its own parser. Used by the session
// engine for every forwarded message; pure, safe on any thread.
#pragma once

#include <optional>

#include "protocol/frame.h"
#include "session_command/session_command.h"

namespace brellix::session {

struct CataloguedParse {
  // The type's parser refused the payload.
  bool malformed = false;
  // Absent when malformed, or when the type has no parser here.
  std::optional<session_command::ParsedMessage> value;
};

// `raw_text`: the sender's text flag (the global user list query decodes
// its text in the sender's encoding).
CataloguedParse parse_catalogued_message(const protocol::Message& message, bool raw_text);

}  // namespace brellix::session
