// What the peering feature offers the other features: the guild service and
// its peer entries, the sending side of messages for users of guild peers,
// small sends to linked servers, and the filters over names that arrive
// from outside.
#pragma once

#include "features/peering/guild_peers.h"
#include "features/peering/guild_relay.h"
#include "features/peering/guild_service.h"
#include "features/peering/link_egress.h"
#include "features/peering/name_filters.h"
