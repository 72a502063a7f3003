// The client messages of sharing that a logged-in session forwards (share
// lists, searches, browses and hash finds): their catalogue rows, each taken whole while
// the share request waits. The message table
// (features/command/message_catalogue.h) joins them with every other
// feature's. Constant data.
#pragma once

#include "features/command/catalogue_row.h"
#include "features/command/query_commands.h"
#include "features/sharing/share_step.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kSharingMessages[] = {
    {100, whole(Forwarding::ShareWait), &run_client_message},
    {102, whole(Forwarding::ShareWait), &run_client_message},
    {110, whole(Forwarding::ShareWait), &run_client_message},
    {200, whole(Forwarding::ShareWait), &run_client_message, nullptr, &run_search_direct},
    {211, whole(Forwarding::ShareWait), &run_client_message},
    {870, whole(Forwarding::ShareWait), &run_client_message},
    {10300, whole(Forwarding::ShareWait), &run_client_message},
    // A hash find (9274 "find <root>"): only a session that agreed the hash
    // extension forwards it; its other lines the session answers itself.
    {9274, whole(Forwarding::ShareWait), &run_client_message},
};

}  // namespace brellix::features::catalogue
