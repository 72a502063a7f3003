// What the search feature offers the other features: the local search and
// browse task and its gate, the replies that end a share request, hash
// queries, direct browse, queue-limit notices, the frames a linked server
// relays to a local user, and the linked share query service.
#pragma once

#include "features/search/direct_browse.h"
#include "features/search/hash_query.h"
#include "features/search/linked_response.h"
#include "features/search/linked_share_service.h"
#include "features/search/query_gate.h"
#include "features/search/queue_limit.h"
#include "features/search/share_query.h"
#include "features/search/share_replies.h"
