// The client messages of accounts that a logged-in session forwards (the
// changes of one's own password, speed and data port, the level change,
// registration and unregistration): their catalogue rows, each type's parser
// and rules. The session's catalogue joins them with every other feature's.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "protocol/moderation_commands.h"
#include "protocol/user_info.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kAccountsMessages[] = {
    {701, refused(by<protocol::parse_701>, Forwarding::Watched)},
    {606, same(by<protocol::parse_606>, Forwarding::Watched)},
    {8124, same(by<protocol::parse_8124>, Forwarding::Watched)},
    {10200, same(by<protocol::parse_10200>, Forwarding::Watched)},
    {700, refused(by<protocol::parse_700>, Forwarding::Watched)},
    {703, refused(by<protocol::parse_703>, Forwarding::Watched)},
};

}  // namespace brellix::features::catalogue
