#include "registry/registry_checks.h"

#include "registry/registry_impl.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

}  // namespace

RegistryResult<bool> login_rate_limit_reached(SessionRegistry& registry, std::uint16_t limit) {
  auto& impl = registry.impl();
  auto now = impl.steady_now();
  auto locked = impl.state.lock();
  if (!locked) return poisoned();
  auto& window = (*locked)->login_rate_window;
  if (now - window.started < std::chrono::seconds(60)) return window.count >= limit;
  window.started = now;
  window.count = 0;
  return limit == 0;
}

RegistryResult<bool> source_ip_limit_reached(SessionRegistry& registry, const PeerAddress& address,
                                             std::uint64_t limit) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  return source_ip_at_connection_limit(**locked, address, limit);
}

std::vector<SessionSnapshot> copy_committed_terminals(GuardedState& state, std::string_view name_key) {
  std::vector<SessionSnapshot> out;
  if (auto* list = terminals_of_name(state, name_key)) {
    for (const auto& entry : *list) {
      if (entry.committed()) out.push_back(*entry.state);
    }
  }
  return out;
}

RegistryResult<UserTerminalsAndCount> snapshot_user_terminals_and_count(SessionRegistry& registry,
                                                                       std::string_view name_key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  return UserTerminalsAndCount{copy_committed_terminals(**locked, name_key), (*locked)->listed_terminals};
}

RegistryResult<bool> is_name_online(SessionRegistry& registry, std::string_view name) {
  std::string key = name_key(name);
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  return (*locked)->name_index.contains(key);
}

RegistryResult<std::vector<TerminalLevel>> list_live_terminal_levels(SessionRegistry& registry) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  std::vector<TerminalLevel> out;
  out.reserve((*locked)->name_index.size());
  for (const auto& [name, list] : (*locked)->name_index) {
    for (const auto& entry : list) {
      if (entry.committed() && !entry.closing && entry.state->is_open()) {
        out.push_back(TerminalLevel{entry.key(), entry.state->identity().level});
      }
    }
  }
  return out;
}

RegistryResult<std::uint64_t> count_pending_cleanup_retries(SessionRegistry& registry) {
  auto& impl = registry.impl();
  std::lock_guard schedule(impl.cleanup_retry_schedule_mutex);
  return static_cast<std::uint64_t>(impl.cleanup_retry_schedule.size());
}

RegistryResult<std::uint64_t> console_outbound_backlog(SessionRegistry& registry) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  for (const auto& [name, list] : (*locked)->name_index) {
    for (const auto& entry : list) {
      if (entry.committed() && entry.state->identity().level == kLevelConsole) {
        return static_cast<std::uint64_t>(entry.state->egress.queue.occupied_slots());
      }
    }
  }
  return std::uint64_t{0};
}

RegistryResult<std::optional<SessionSnapshot>> snapshot_live_user_terminal(SessionRegistry& registry,
                                                                           std::string_view name_key,
                                                                           const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  if (auto* list = terminals_of_name(**locked, name_key)) {
    for (const auto& entry : *list) {
      if (entry.key() == key && !entry.closing && entry.committed()) return std::optional<SessionSnapshot>(*entry.state);
    }
  }
  return std::optional<SessionSnapshot>();
}

}  // namespace brellix::registry
