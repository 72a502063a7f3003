#include "registry/terminal_lookups.h"

#include "registry/registry_impl.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

bool live(const TerminalEntry& entry) { return entry.committed() && !entry.closing; }

}  // namespace

RegistryResult<std::optional<TerminalIdentityRecord>> snapshot_terminal_identity(SessionRegistry& registry,
                                                                                 const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || !live(*entry) || !entry->password) return std::optional<TerminalIdentityRecord>();
  return std::optional<TerminalIdentityRecord>(
      TerminalIdentityRecord{entry->state->login, entry->password.share(), key, entry->state->mode_whois});
}

RegistryResult<std::vector<TerminalDetail>> list_terminal_details(SessionRegistry& registry,
                                                                  std::string_view name_key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  std::vector<TerminalDetail> out;
  if (auto* list = terminals_of_name(**locked, name_key)) {
    for (const auto& entry : *list) {
      if (!live(entry)) continue;
      const auto& s = *entry.state;
      out.push_back(TerminalDetail{s.identity().client_info.str(), s.login_time, s.remote_port, s.identity().data_port,
                                   s.peer_address, s.identity().login_value});
    }
  }
  return out;
}

RegistryResult<std::vector<TerminalKeyPort>> list_user_share_keys(SessionRegistry& registry,
                                                                  std::string_view name_key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  std::vector<TerminalKeyPort> out;
  if (auto* list = terminals_of_name(**locked, name_key)) {
    for (const auto& entry : *list) {
      if (live(entry)) out.push_back(TerminalKeyPort{entry.state->key_copy, entry.state->identity().data_port});
    }
  }
  return out;
}

RegistryResult<std::optional<TerminalEgress>> open_terminal_egress(SessionRegistry& registry, const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || !live(*entry) || !entry->state->is_open()) return std::optional<TerminalEgress>();
  return std::optional<TerminalEgress>(entry->state->egress);
}

}  // namespace brellix::registry
