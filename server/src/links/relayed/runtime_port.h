// The link side as the rules of relayed messages reach it: the link runtime
// that holds the relayed-message handler, held weakly (it owns the handler),
// and the guild's notices of linked users.
// Threads: any; every table access goes through the table's own lock.
#pragma once

#include <memory>

#include "features/command/linked_servers_port.h"
#include "links/link_runtime.h"
#include "links/linked_user_notices.h"

namespace brellix::links::relayed {

// `notices` none: no guild listens to linked users' changes.
std::shared_ptr<features::LinkedServersPort> make_linked_servers_port(std::weak_ptr<LinkRuntime> runtime,
                                                                      std::shared_ptr<LinkedUserNotices> notices);

}  // namespace brellix::links::relayed
