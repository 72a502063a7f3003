// What the operator sees of the dynamic-DNS link, and the removal of its
// account. Both block (database reads; the removal sends AAAA deletions):
// run them on the blocking pool. `link_status` takes no link-state lock: it
// may see a document between two saves of another operation, never half of
// one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellar_link/link.h"

namespace brellix::pellar_link {

struct ResultView {
  std::string code;
  std::string at;  // UTC text
};

struct LinkHostView {
  std::string fqdn;
  bool primary = false;
  std::optional<ResultView> last_result;
  std::optional<std::string> halted;
};

struct Ipv6View {
  bool register_ipv6 = true;
  std::optional<std::string> last_sent;
  std::optional<std::string> last_sent_at;
  std::optional<std::string> current;
  std::string current_state;  // "available", "none", "not_listening", "unsupported", "unknown"
  std::optional<std::string> observed;
  std::string observed_state;  // "observed", "not_yet", "unreachable"
  bool mismatch = false;
  std::optional<std::string> reachability;
  std::optional<std::string> withheld;
  bool delete_pending = false;
  std::vector<std::string> pending_hosts;
  std::optional<ResultView> last_delete;
};

// The `service` of a link whose transport never contacts the service.
inline constexpr std::string_view kOfflineService = "offline";

struct LinkStatus {
  std::string service;  // the service's HTTPS root, or kOfflineService
  std::optional<std::string> account;
  std::optional<std::string> fqdn;
  std::optional<std::string> primary;
  std::vector<LinkHostView> hosts;
  std::uint64_t max_hosts = kMaxHosts;
  std::optional<ResultView> last_success;  // `code` holds the address
  std::optional<ResultView> last_result;
  std::optional<std::string> halted;
  std::optional<ResultView> registration;  // `code` holds the e-mail address, `at` the expiry
  std::optional<std::string> registration_outcome;
  Ipv6View ipv6;
};

LinkResult<LinkStatus> link_status(PellarLink& link);

// Removes the account after deleting its AAAA records; true when records
// may remain at the service.
LinkResult<bool> unlink_account(PellarLink& link, std::int64_t now);

}  // namespace brellix::pellar_link
