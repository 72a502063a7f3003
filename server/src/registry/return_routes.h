// Return routes: which terminal of a multi-login user asked what of which
// peer, so that the answer (from a local peer or relayed by a linked server)
// reaches the terminal that asked rather than every terminal of the user.
// File routes are keyed by (peer, subject) and live until consumed or
// forgotten; peer routes live only within the configured window.
// One table per user egress, behind its own mutex (never held together with
// the registry lock); safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "registry/keyed_hash.h"
#include "registry/ordered_mutex.h"
#include "registry/session_registry.h"
#include "protocol/text_payload.h"

namespace brellix::registry {

class UserEgress;

class ReturnRouteTable {
 public:
  struct PeerRoute {
    SessionKey key;
    runtime::SteadyTime recorded_at;
  };
  struct Tables {
    // user key -> (peer key NUL subject) -> asking terminal
    NameMap<NameMap<SessionKey>> file_routes;
    // user key NUL peer key -> asking terminal and when
    NameMap<PeerRoute> peer_routes;
  };

  // No window: no peer route is kept.
  explicit ReturnRouteTable(std::optional<std::chrono::milliseconds> window) : window_(window) {}

  std::optional<std::chrono::milliseconds> window() const { return window_; }
  OrderedMutex<Tables, LockRank::EgressTable>& tables() { return tables_; }

 private:
  const std::optional<std::chrono::milliseconds> window_;
  OrderedMutex<Tables, LockRank::EgressTable> tables_;
};

void record_return_route(UserEgress& egress, std::string_view user, const SessionKey& asker, std::string_view peer,
                         const std::optional<std::string>& subject);
RegistryResult<std::vector<SessionSnapshot>> select_return_terminals(UserEgress& egress, std::string_view user_key,
                                                                     std::string_view peer,
                                                                     const std::optional<std::string>& subject,
                                                                     bool consume);
// The live terminal recorded for `user_key` asking `peer` about `subject`
// (kept in the table): empty when none is recorded or it has gone, with no
// fall-back to the user's other terminals.
RegistryResult<std::vector<SessionSnapshot>> select_recorded_return_terminals(UserEgress& egress,
                                                                              std::string_view user_key,
                                                                              std::string_view peer,
                                                                              const std::string& subject);
// Forgets the return routes of the user whose name key (`name_key(user)`)
// is `user_key` through the terminal `key`.
void forget_return_routes_of_key(UserEgress& egress, std::string_view user_key, const SessionKey& key);
// The terminals that should receive an answer relayed from a linked server.
RegistryResult<std::vector<SessionSnapshot>> select_linked_response_terminals(UserEgress& egress,
                                                                              std::string_view user_key,
                                                                              protocol::Encoding encoding,
                                                                              const protocol::Message& message);
// One payload field as text: UTF-8 when `encoding`, else strict CP932.
std::optional<std::string> linked_response_field(std::string_view payload, std::size_t index, protocol::Encoding encoding);

}  // namespace brellix::registry
