#include "registry/return_routes.h"

#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/event_lines.h"
#include "registry/registry_checks.h"
#include "registry/registry_impl.h"
#include "registry/share_counts.h"
#include "registry/user_egress.h"

namespace brellix::registry {
namespace {

std::string pair_key(std::string_view a, std::string_view b) {
  std::string key(a);
  key.push_back('\0');
  key.append(b);
  return key;
}

std::size_t live_terminal_count(SessionRegistry& registry, std::string_view user_key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return 0;
  auto* list = terminals_of_name(**locked, user_key);
  if (!list) return 0;
  std::size_t count = 0;
  for (const auto& entry : *list) count += entry.committed() && !entry.closing;
  return count;
}

}  // namespace

void record_return_route(UserEgress& egress, std::string_view user, const SessionKey& asker, std::string_view peer,
                         const std::optional<std::string>& subject) {
  auto& table = egress.return_routes();
  const auto window = table.window();
  std::string user_key = name_key(user);
  std::string peer_key = name_key(peer);
  if (!subject && (!window || live_terminal_count(egress.registry(), user_key) < 2)) return;
  const auto now = egress.registry().impl().steady_now();
  auto locked = table.tables().lock();
  if (!locked) {
    write_event_line_formatted("BRELLIX_RETURN_ROUTES_DEGRADED error_id={}", "lock");
    return;
  }
  auto& tables = **locked;
  if (subject) {
    auto [inner, created] = tables.file_routes.try_emplace(user_key, NameMap<SessionKey>(0, KeyedHash()));
    inner->second.insert_or_assign(pair_key(peer_key, *subject), asker);
    return;
  }
  std::erase_if(tables.peer_routes, [&](const auto& entry) { return now - entry.second.recorded_at >= *window; });
  tables.peer_routes.insert_or_assign(pair_key(user_key, peer_key), ReturnRouteTable::PeerRoute{asker, now});
}

namespace {

// The terminal recorded for `user_key` toward `peer` (about `subject` when
// one is given), taken out of the table with `consume`; none when nothing
// is recorded or a peer route has outlived the window.
RegistryResult<std::optional<SessionKey>> recorded_return_route(UserEgress& egress, std::string_view user_key,
                                                                std::string_view peer,
                                                                const std::optional<std::string>& subject,
                                                                bool consume) {
  auto& table = egress.return_routes();
  const auto window = table.window();
  std::string peer_key = name_key(peer);
  const auto now = egress.registry().impl().steady_now();
  std::optional<SessionKey> route;
  auto locked = table.tables().lock();
  if (!locked) return std::unexpected(SessionRegistryError::LockPoisoned);
  auto& tables = **locked;
  if (subject) {
    if (auto inner = tables.file_routes.find(user_key); inner != tables.file_routes.end()) {
      if (auto it = inner->second.find(pair_key(peer_key, *subject)); it != inner->second.end()) {
        route = it->second;
        if (consume) {
          inner->second.erase(it);
          if (inner->second.empty()) tables.file_routes.erase(inner);
        }
      }
    }
  } else if (auto it = tables.peer_routes.find(pair_key(user_key, peer_key)); it != tables.peer_routes.end()) {
    if (window && now - it->second.recorded_at < *window) route = it->second.key;
    if (consume) tables.peer_routes.erase(it);
  }
  return route;
}

}  // namespace

RegistryResult<std::vector<SessionSnapshot>> select_return_terminals(UserEgress& egress, std::string_view user_key,
                                                                     std::string_view peer,
                                                                     const std::optional<std::string>& subject,
                                                                     bool consume) {
  auto route = recorded_return_route(egress, user_key, peer, subject, consume);
  if (!route) return std::unexpected(route.error());
  if (*route) {
    auto terminal = snapshot_live_user_terminal(egress.registry(), user_key, **route);
    if (!terminal) return std::unexpected(terminal.error());
    if (*terminal) return std::vector<SessionSnapshot>{std::move(**terminal)};
  }
  return egress.registry().snapshot_user_terminals(user_key);
}

RegistryResult<std::vector<SessionSnapshot>> select_recorded_return_terminals(UserEgress& egress,
                                                                              std::string_view user_key,
                                                                              std::string_view peer,
                                                                              const std::string& subject) {
  auto route = recorded_return_route(egress, user_key, peer, subject, false);
  if (!route) return std::unexpected(route.error());
  if (!*route) return std::vector<SessionSnapshot>{};
  auto terminal = snapshot_live_user_terminal(egress.registry(), user_key, **route);
  if (!terminal) return std::unexpected(terminal.error());
  if (!*terminal) return std::vector<SessionSnapshot>{};
  return std::vector<SessionSnapshot>{std::move(**terminal)};
}

void forget_return_routes_of_key(UserEgress& egress, std::string_view user_key, const SessionKey& key) {
  auto locked = egress.return_routes().tables().lock();
  if (!locked) {
    write_event_line_formatted("BRELLIX_RETURN_ROUTES_DEGRADED error_id={}", "lock");
    return;
  }
  auto& routes = (*locked)->file_routes;
  auto inner = routes.find(user_key);
  if (inner == routes.end()) return;
  std::erase_if(inner->second, [&key](const auto& entry) { return entry.second == key; });
  if (inner->second.empty()) routes.erase(inner);
}

std::optional<std::string> linked_response_field(std::string_view payload, std::size_t index, protocol::Encoding encoding) {
  auto fields = protocol::split_fields(payload);
  if (index >= fields.size()) return std::nullopt;
  return protocol::decode_text(fields[index].in(payload), encoding);
}

RegistryResult<std::vector<SessionSnapshot>> select_linked_response_terminals(UserEgress& egress,
                                                                              std::string_view user_key,
                                                                              protocol::Encoding encoding,
                                                                              const protocol::Message& message) {
  std::optional<std::size_t> subject_field;
  switch (message.message_type) {
    case 204:
    case 501:
      subject_field = 3;
      break;
    case 206:
    case 607:
    case 609:
      subject_field = 1;
      break;
    case 642:
      break;
    default:
      return egress.registry().snapshot_user_terminals(user_key);
  }
  const std::string_view payload = message.payload.view();
  auto peer = linked_response_field(payload, 0, encoding);
  std::optional<std::string> subject;
  if (subject_field) subject = linked_response_field(payload, *subject_field, encoding);
  if (!peer || (subject_field && !subject)) return egress.registry().snapshot_user_terminals(user_key);
  switch (message.message_type) {
    case 642:
      return select_return_terminals(egress, user_key, *peer, std::nullopt, false);
    case 501:
    case 607: {
      auto picked = pick_transfer_terminal(egress.registry(), user_key, *subject, message.message_type == 501);
      if (!picked) return std::unexpected(picked.error());
      if (!*picked) return std::vector<SessionSnapshot>{};
      return std::vector<SessionSnapshot>{std::move(**picked)};
    }
    default:
      return select_return_terminals(egress, user_key, *peer, subject, true);
  }
}

}  // namespace brellix::registry
