// The client messages of accounts that a logged-in session forwards (the
// changes of one's own password, speed and data port, the level change,
// registration and unregistration): their catalogue rows, each type's parser,
// rules and handler. The message table (features/command/message_catalogue.h)
// joins them with every other feature's. Constant data; the parsers are pure
// and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "features/command/user_commands.h"
#include "protocol/moderation_commands.h"
#include "protocol/user_info.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kAccountsMessages[] = {
    {701, refused(by<protocol::parse_701>, Forwarding::Watched), &run_change_own_password, &run_invalid_arguments},
    {606, same(by<protocol::parse_606>, Forwarding::Watched), &run_set_level},
    {8124, same(by<protocol::parse_8124>, Forwarding::Watched), &run_unregister},
    {10200, same(by<protocol::parse_10200>, Forwarding::Watched), &run_register},
    {700, refused(by<protocol::parse_700>, Forwarding::Watched), &run_own_speed_change, &run_invalid_speed},
    {703, refused(by<protocol::parse_703>, Forwarding::Watched), &run_own_data_port_change, &run_invalid_arguments},
};

}  // namespace brellix::features::catalogue
