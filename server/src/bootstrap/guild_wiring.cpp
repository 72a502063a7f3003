#include "bootstrap/guild_wiring.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace brellix::bootstrap {

namespace {

[[noreturn]] void wiring_fault(const char* what) {
  std::fprintf(stderr, "BRELLIX_WIRING_FAULT guild command side %s\n", what);
  std::abort();
}

}  // namespace

void StartupGuildCommandSide::complete(guild::GuildCommandParts parts) {
  auto completed = std::make_shared<const guild::GuildCommandParts>(std::move(parts));
  std::lock_guard lock(mutex_);
  if (parts_ || let_go_) wiring_fault("completed twice");
  parts_ = std::move(completed);
}

std::shared_ptr<const guild::GuildCommandParts> StartupGuildCommandSide::parts() const {
  std::lock_guard lock(mutex_);
  if (!parts_ && !let_go_) wiring_fault("asked before start-up completed it");
  return parts_;
}

void StartupGuildCommandSide::let_go() {
  std::lock_guard lock(mutex_);
  let_go_ = true;
  parts_.reset();
}

}  // namespace brellix::bootstrap
