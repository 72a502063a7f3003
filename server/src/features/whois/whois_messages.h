// The client messages of the user queries that a logged-in session forwards
// (whois and whowas, the user mode, the hotlist, the global user list and the
// speed query): their catalogue rows, each type's parser, rules and handler.
// The message table (features/command/message_catalogue.h) joins them with
// every other feature's. Constant data; the parsers are pure and safe on any
// thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "features/command/query_commands.h"
#include "features/command/user_commands.h"
#include "protocol/hotlist_notices.h"
#include "protocol/user_info.h"

namespace brellix::features::catalogue {

// The global user list query decodes its text in the sender's encoding; a
// text that does not decode makes it a type the server does not know.
std::optional<session_command::ParsedMessage> parse_user_list_query(const protocol::Message& message,
                                                                    protocol::Encoding encoding);

inline constexpr CatalogueRow kWhoisMessages[] = {
    {10121, refused(by<protocol::parse_10121>, Forwarding::Unwatched), &run_whowas, &run_whois_arguments_invalid},
    {603, refused(by<protocol::parse_603>, Forwarding::Watched), &run_whois, &run_whois_arguments_invalid},
    {10203, whole(Forwarding::Watched), &run_user_mode},
    {207, refused(by<protocol::parse_hotlist_request>, Forwarding::Watched), &run_hotlist, &run_invalid_arguments},
    {208, refused(by<protocol::parse_hotlist_request>, Forwarding::Watched), &run_hotlist, &run_invalid_arguments},
    {303, refused(by<protocol::parse_hotlist_request>, Forwarding::Watched), &run_hotlist, &run_invalid_arguments},
    {831, unknown_when_refused(&parse_user_list_query, Forwarding::Watched), &run_global_user_list},
    // The speed query names a user: an empty payload names nobody.
    {600, whole_unless_empty(Forwarding::Watched), &run_user_speed_query, &run_invalid_arguments},
};

}  // namespace brellix::features::catalogue
