// The login feature's reading of client messages: the client text of a login
// as the login records it, the record of who logs in and the characters that
// refuse it, and the client message a logged-in session forwards to it, the
// ghost command, as its catalogue row with its parser, rules and handler. The
// message table (features/command/message_catalogue.h) joins these rows with
// every other feature's. Constant data and pure functions, safe on any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/command/catalogue_row.h"
#include "features/command/user_commands.h"
#include "protocol/text_payload.h"
#include "session_command/login.h"

namespace brellix::features {

// The client text of a login (`client_info`) as the user's client label:
// decoded in the sender's encoding, trimmed of white space and cut to 32
// characters. Nothing when it does not decode, which refuses the login.
std::optional<std::string> login_client_label(std::string_view bytes, protocol::Encoding encoding);

// Who logs in, as the session submits it: nothing when the client label
// holds a control character (below 32, or 127 to 159), or the identity text
// is empty or holds one. The local address starts as the peer's.
std::optional<session_command::ClientIdentity> build_login_record(const registry::SessionId& session_id,
                                                                  runtime::SystemTime connected_at,
                                                                  const session_command::PeerAddress& peer,
                                                                  std::string client_label,
                                                                  std::optional<std::string> extra_text,
                                                                  std::string identity_text);

}  // namespace brellix::features

namespace brellix::features::catalogue {

// The ghost command tells its three outcomes apart itself: it refuses no
// payload.
std::optional<session_command::ParsedMessage> parse_ghost(const protocol::Message& message,
                                                          protocol::Encoding encoding);

inline constexpr CatalogueRow kLoginMessages[] = {
    {8120, same(&parse_ghost, Forwarding::Watched), &run_ghost_reclaim},
};

}  // namespace brellix::features::catalogue
