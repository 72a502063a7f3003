// The client message of the login feature that a logged-in session
// forwards, the ghost command: its catalogue row, with its parser and rules.
// The session's catalogue joins these rows with every other feature's.
// Constant data; the parser is pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"

namespace brellix::commands::catalogue {

// The ghost command tells its three outcomes apart itself: it refuses no
// payload.
std::optional<session_command::ParsedMessage> parse_ghost(const protocol::Message& message,
                                                          protocol::Encoding encoding);

inline constexpr CatalogueRow kLoginMessages[] = {
    {8120, same(&parse_ghost, Forwarding::Watched)},
};

}  // namespace brellix::commands::catalogue
