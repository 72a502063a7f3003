// The login feature's reading of client messages: the client text of a
// login as the login records it, and the client message a logged-in session
// forwards to it, the ghost command, as its catalogue row with its parser
// and rules. The session's catalogue joins these rows with every other
// feature's.
// Constant data and pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/command/catalogue_row.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The client text of a login (`client_info`) as the user's client label:
// decoded in the sender's encoding, trimmed of white space and cut to 32
// characters. Nothing when it does not decode, which refuses the login.
std::optional<std::string> login_client_label(std::string_view bytes, protocol::Encoding encoding);

}  // namespace brellix::features

namespace brellix::features::catalogue {

// The ghost command tells its three outcomes apart itself: it refuses no
// payload.
std::optional<session_command::ParsedMessage> parse_ghost(const protocol::Message& message,
                                                          protocol::Encoding encoding);

inline constexpr CatalogueRow kLoginMessages[] = {
    {8120, same(&parse_ghost, Forwarding::Watched)},
};

}  // namespace brellix::features::catalogue
