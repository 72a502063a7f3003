// The user lifecycle task's view of the guild service: logins and logouts
// of local users reach the guild peers.
#pragma once

#include <memory>

#include "bootstrap/user_lifecycle.h"

namespace brellix::guild {
class GuildService;
}

namespace brellix::bootstrap {

std::shared_ptr<LifecycleGuild> make_lifecycle_guild(std::shared_ptr<guild::GuildService> service);

}  // namespace brellix::bootstrap
