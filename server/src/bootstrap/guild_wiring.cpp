#include "bootstrap/guild_wiring.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "bootstrap/open_nap_service_state.h"
#include "guild/guild_cluster.h"
#include "guild/guild_inbound.h"
#include "listener/listener.h"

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

void build_guild(OpenNapService::State& state, const ServiceInputs& inputs) {
  state.remote_users = registry::RemoteUserTable::create(state.registry->admission_lock());
  auto identity = guild::local_guild_identity_of(state.identity ? state.identity->name() : std::string(),
                                                  state.record.settings.display_name);
  state.guild_command_side = std::make_shared<StartupGuildCommandSide>();
  state.guild = guild::GuildService::create(guild::GuildServiceConfig{
      inputs.database, inputs.pool, inputs.clock, inputs.executor, state.registry, state.operation_log,
      std::move(identity.server_name), std::move(identity.abbreviation), {}, state.remote_users,
      state.guild_command_side});
}

void start_guild(OpenNapService::State& state, listener::ListenerContext& context) {
  context.connection.guild_service = guild::make_listener_guild(state.guild);
  std::weak_ptr<links::LinkRuntime> topology;
  runtime::Wakeup topology_changed;
  if (state.server_links.supervisor) {
    if (auto links_runtime = state.server_links.supervisor->runtime()) {
      topology = links_runtime;
      topology_changed = links_runtime->topology_changed;
    }
  }
  state.guild->spawn(guild::start_guild_service(state.guild, std::move(topology), std::move(topology_changed)));
}

}  // namespace brellix::bootstrap
