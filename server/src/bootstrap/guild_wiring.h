// Start-up's side of guild peering: the guild and its command side, which
// the guild is created with and start-up completes once the commands and
// the links it reaches exist, and the guild's start.
// Internal to bootstrap; thread-safety as each declaration says.
#pragma once

#include <memory>
#include <mutex>

#include "bootstrap/open_nap_service.h"
#include "guild/guild_command_side.h"

namespace brellix::listener {
struct ListenerContext;
}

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

// Guild peering over the registry, and the table of the linked servers'
// users, which it announces to its peers as this server's. Built before the
// share writer, whose rounds announce users again, and before the commands
// and the links that reach it; it is created with its command side, which
// wire_commands completes once they exist.
void build_guild(OpenNapService::State& state, const ServiceInputs& inputs);

// Guild peering: the relay of its users to the links starts; with links,
// the link cluster is evaluated and followed; then stored peers load and
// their connectors start; the listener hands 9000 openings to it.
void start_guild(OpenNapService::State& state, listener::ListenerContext& context);

}  // namespace brellix::bootstrap
