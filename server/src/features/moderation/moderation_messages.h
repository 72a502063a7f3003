// The client messages of moderation that a logged-in session forwards
// (cloaking, kills, muzzles, nukes and the ban lists): their catalogue rows,
// each type's parser, rules and handler. The message table
// (features/command/message_catalogue.h) joins them with every other
// feature's. Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "features/command/user_commands.h"
#include "protocol/moderation_commands.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kModerationMessages[] = {
    {652, whole(Forwarding::Watched), &run_cloak},
    {610, same(by<protocol::parse_610>, Forwarding::Watched), &run_kill},
    {622, same(by<protocol::parse_muzzle>, Forwarding::Unwatched), &run_muzzle},
    {623, same(by<protocol::parse_muzzle>, Forwarding::Unwatched), &run_muzzle},
    {8108, same(by<protocol::parse_muzzle>, Forwarding::Unwatched), &run_muzzle},
    {611, same(by<protocol::parse_611>, Forwarding::Watched), &run_nuke},
    {612, whole(Forwarding::Unwatched), &run_ban_family},
    {614, whole(Forwarding::Unwatched), &run_ban_family},
    {615, whole(Forwarding::Unwatched), &run_ban_family},
    {8116, whole(Forwarding::Unwatched), &run_ban_family},
    {8117, whole(Forwarding::Unwatched), &run_ban_family},
};

}  // namespace brellix::features::catalogue
