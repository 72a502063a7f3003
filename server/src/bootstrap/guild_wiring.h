// Start-up's side of guild peering: the guild's command side, which the
// guild is created with and start-up completes once the commands and the
// links it reaches exist.
// Internal to bootstrap; thread-safety as each declaration says.
#pragma once

#include <memory>
#include <mutex>

#include "guild/guild_command_side.h"

namespace brellix::bootstrap {

// The command side as start-up builds it. The commands and the links are
// built over the guild, and the guild reaches them: so this comes first,
// the guild is created with it, and `complete` hands it the parts in the
// same start-up step that builds them, before the guild's tasks start and
// before any listener runs. An ask before that is a wiring fault of the
// start-up ("BRELLIX_WIRING_FAULT"), as an empty service handle is.
// Any thread: `mutex_` guards `parts_` and `let_go_`, a leaf.
class StartupGuildCommandSide final : public guild::GuildCommandSide {
 public:
  // Once; a second call is a wiring fault too.
  void complete(guild::GuildCommandParts parts);
  std::shared_ptr<const guild::GuildCommandParts> parts() const override;
  void let_go() override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const guild::GuildCommandParts> parts_;
  bool let_go_ = false;
};

}  // namespace brellix::bootstrap
