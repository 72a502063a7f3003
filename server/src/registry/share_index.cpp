#include "registry/share_index.h"

#include "observability/event_line.h"
#include "shares/share_error.h"
#include "shares/share_queries.h"

namespace brellix::registry {

SessionKey session_key_of(const shares::ShareSessionIdentity& identity) {
  SessionKey key;
  key.session_id.bytes = identity.instance;
  key.generation = identity.generation;
  return key;
}

shares::ShareSessionIdentity share_identity_of(const SessionKey& key) {
  return shares::ShareSessionIdentity{key.session_id.bytes, key.generation};
}

std::optional<std::vector<std::pair<SessionKey, std::uint64_t>>> ShareIndex::read_share_counts_of_keys(
    const std::vector<SessionKey>& keys) const {
  std::vector<shares::ShareSessionIdentity> sessions;
  sessions.reserve(keys.size());
  for (const auto& key : keys) sessions.push_back(share_identity_of(key));
  auto counts = shares::read_share_counts_or_log(store_, sessions);
  if (!counts) return std::nullopt;
  std::vector<std::pair<SessionKey, std::uint64_t>> known;
  known.reserve(counts->size());
  for (const auto& [session, count] : *counts) known.emplace_back(session_key_of(session), count);
  return known;
}

std::optional<std::vector<SessionKey>> ShareIndex::read_share_holders(std::string_view name_key,
                                                                      std::string_view file_name) const {
  auto holders = shares::find_share_holders(store_, name_key, file_name);
  if (!holders) {
    observability::write_event_line("BRELLIX_SHARE_HOLDERS_DEGRADED read-share-holders error_id={}",
                                    shares::share_error_id(holders.error()));
    return std::nullopt;
  }
  std::vector<SessionKey> keys;
  keys.reserve(holders->size());
  for (const auto& holder : *holders) keys.push_back(session_key_of(holder));
  return keys;
}

}  // namespace brellix::registry
