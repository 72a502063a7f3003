// The link record of a guild peer's user presented to the links as a user
// of this server, shared by a new link's burst and the guild's live
// announcements. Pure; any thread.
#pragma once

#include <cstdint>

#include "links/codec/user_records.h"
#include "links/supervision/link_burst.h"

namespace brellix::links {

// One of this server's users (own route), without account or password, at
// most Elite.
LinkUserSnapshot presented_user_snapshot(const PresentedGuildUser& user, std::int32_t own_route);

}  // namespace brellix::links
