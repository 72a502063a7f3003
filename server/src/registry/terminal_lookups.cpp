#include "registry/terminal_lookups.h"

#include "registry/registry_impl.h"
#include "registry/share_counts.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

bool live(const TerminalEntry& entry) { return entry.committed() && !entry.closing; }

TerminalProfile profile_of(const TerminalState& s) {
  const auto& id = s.identity();
  return TerminalProfile{*s.login.transfers, id.level,        id.nick,          id.client_info, s.key_copy,
                         id.share_count,    s.login_time,    id.data_port,     s.remote_port,  id.login_value,
                         s.mode_whois,      id.cloaked,      id.link_speed};
}

RegistryResult<std::optional<TerminalProfile>> completed(SessionRegistry& registry,
                                                         std::optional<TerminalProfile> profile) {
  if (!profile) return profile;
  if (auto counts = read_share_counts(registry, {profile->key})) {
    auto it = counts->find(profile->key);
    profile->share_count = it == counts->end() ? 0 : it->second;
  }
  return profile;
}

}  // namespace

RegistryResult<std::optional<TerminalProfile>> snapshot_user_identity(SessionRegistry& registry,
                                                                      std::string_view name_key) {
  std::optional<TerminalProfile> profile;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    auto* entry = preferred_terminal_of_name(**locked, name_key);
    if (entry && entry->committed() && entry->state->is_open()) profile = profile_of(*entry->state);
  }
  return completed(registry, std::move(profile));
}

RegistryResult<std::optional<TerminalProfile>> snapshot_identity_by_key(SessionRegistry& registry,
                                                                        const SessionKey& key) {
  std::optional<TerminalProfile> profile;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    auto* entry = find_terminal_by_id(**locked, key.session_id);
    if (entry && entry->key.generation == key.generation && entry->committed() && entry->state->is_open()) {
      profile = profile_of(*entry->state);
    }
  }
  return completed(registry, std::move(profile));
}

RegistryResult<std::optional<TerminalIdentityRecord>> snapshot_terminal_identity(SessionRegistry& registry,
                                                                                 const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || !live(*entry) || !entry->password) return std::optional<TerminalIdentityRecord>();
  return std::optional<TerminalIdentityRecord>(
      TerminalIdentityRecord{entry->state->login, entry->password, key, entry->state->mode_whois});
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
      out.push_back(TerminalDetail{s.identity().client_info, s.login_time, s.remote_port, s.identity().data_port,
                                   s.peer_address, s.identity().login_value});
    }
  }
  return out;
}

RegistryResult<std::optional<PeerAddress>> user_ipv6_address(SessionRegistry& registry, std::string_view name) {
  std::string key = name_key(name);
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = preferred_terminal_of_name(**locked, key);
  if (!entry || !entry->committed() || entry->state->identity().login_value) return std::optional<PeerAddress>();
  const auto& peer = entry->state->peer_address;
  if (!peer.is_v6 || peer.is_v4_mapped()) return std::optional<PeerAddress>();
  return std::optional<PeerAddress>(peer);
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
