// The client messages of the user queries that a logged-in session forwards
// (whois and whowas, the user mode, the hotlist, the global user list and
// the speed query): their catalogue rows, each type's parser and rules. The
// session's catalogue joins them with every other feature's.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "protocol/hotlist_notices.h"
#include "protocol/user_info.h"

namespace brellix::features::catalogue {

// The global user list query decodes its text in the sender's encoding; a
// text that does not decode makes it a type the server does not know.
std::optional<session_command::ParsedMessage> parse_user_list_query(const protocol::Message& message,
                                                                    protocol::Encoding encoding);

inline constexpr CatalogueRow kWhoisMessages[] = {
    {10121, refused(by<protocol::parse_10121>, Forwarding::Unwatched)},
    {603, refused(by<protocol::parse_603>, Forwarding::Watched)},
    {10203, whole(Forwarding::Watched)},
    {207, refused(by<protocol::parse_hotlist_request>, Forwarding::Watched)},
    {208, refused(by<protocol::parse_hotlist_request>, Forwarding::Watched)},
    {303, refused(by<protocol::parse_hotlist_request>, Forwarding::Watched)},
    {831, unknown_when_refused(&parse_user_list_query, Forwarding::Watched)},
    // The speed query names a user: an empty payload names nobody.
    {600, whole_unless_empty(Forwarding::Watched)},
};

}  // namespace brellix::features::catalogue
