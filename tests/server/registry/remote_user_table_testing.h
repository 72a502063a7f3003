// The tests' hold on the table of users of linked servers: poisons its
// mutex, for the failure paths.
#pragma once

#include "registry/remote_users.h"

namespace brellix::registry {

struct RemoteUserTableTesting {
  static void poison(RemoteUserTable& table) { table.tables_.poison(); }
};

}  // namespace brellix::registry
