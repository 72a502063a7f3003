// The dynamic-DNS link: one shared object per run that holds what every link
// operation needs (the main database, the service transport with its
// port-check window, the external-address record, the IPv6 standing, the
// listener view), its in-memory runtime status and its three wake-ups; and
// the store of its two settings sections with its sealed secrets.
//
// Locks, in order: `state_lock` (every read-modify-write of `pellar` or
// `pellar_ipv6`, from its read to the end of its write) before
// `status_mutex` (the runtime status). The address record, the IPv6 cells
// and the port-check window are leaves. No lock is held across a service
// request. Every operation here blocks (database, cipher): run it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellar_link/link_error.h"
#include "pellar_link/records.h"
#include "persistence/main_database.h"
#include "reachability/external_address.h"
#include "reachability/local_ipv6.h"
#include "reachability/port_check.h"
#include "reachability/service_transport.h"
#include "runtime/wakeup.h"
#include "settings/store/ip_address.h"

namespace brellix::pellar_link {

inline constexpr std::string_view kLinkSection = "pellar";
inline constexpr std::string_view kIpv6Section = "pellar_ipv6";
inline constexpr std::string_view kLinkUpdatedBy = "pellar-link";
inline constexpr std::size_t kMaxHosts = 20;

// What the listener settings say of IPv6: the listen addresses after the
// wildcard expansion and the port of the first IPv6 endpoint.
struct ListenerIpv6View {
  std::vector<settings::IpAddress> addresses;
  bool has_ipv6_endpoint = false;
  std::uint16_t ipv6_port = 0;
};
// Blocking; none when the settings cannot be read.
using ListenerViewSource = std::function<std::optional<ListenerIpv6View>()>;

struct Ipv6Check {
  reachability::PortCheckOutcome outcome = reachability::PortCheckOutcome::Reachable;
  reachability::Ipv6Bytes address{};
  std::int64_t at = 0;
};

// In memory only; a restart forgets it.
struct RuntimeStatus {
  std::optional<std::int64_t> update_not_before;
  std::optional<std::int64_t> aaaa_retry_not_before;
  std::optional<Ipv6Check> ipv6_check;
  std::optional<std::string> withheld;
  bool suspended = false;
  std::optional<std::uint8_t> result_code;  // of the stored halt, 0 to 10
};

class PellarLink {
 public:
  PellarLink(persistence::MainDatabase database, reachability::PellarLinkHandle handle,
             std::shared_ptr<reachability::DetectedExternalAddress> external,
             std::shared_ptr<reachability::LocalIpv6> ipv6, ListenerViewSource listener_view);

  const persistence::MainDatabase& database() const { return database_; }
  const reachability::ServiceTransport& transport() const { return *handle_.transport; }
  reachability::PortCheckWindow& port_checks() const { return *handle_.port_checks; }
  reachability::DetectedExternalAddress& external() const { return *external_; }
  reachability::LocalIpv6& ipv6() const { return *ipv6_; }
  std::optional<ListenerIpv6View> listener_view() const { return listener_view_ ? listener_view_() : std::nullopt; }

  // The link-state lock; taken before the runtime-status mutex.
  std::unique_lock<std::mutex> lock_state() { return std::unique_lock(state_lock_); }

  // Reads or changes the runtime status under its mutex.
  template <class Fn>
  auto with_status(Fn&& fn) const {
    std::lock_guard lock(status_mutex_);
    return fn(status_);
  }

  const runtime::Wakeup& update_wakeup() const { return update_wakeup_; }
  const runtime::Wakeup& registration_wakeup() const { return registration_wakeup_; }
  const runtime::Wakeup& hosts_changed_wakeup() const { return hosts_changed_wakeup_; }

  // The machine identifier text, none when this machine has none; replaced
  // by tests. Defaults to the system's machine id.
  std::function<std::optional<std::string>()> machine_id;

 private:
  persistence::MainDatabase database_;
  reachability::PellarLinkHandle handle_;
  std::shared_ptr<reachability::DetectedExternalAddress> external_;
  std::shared_ptr<reachability::LocalIpv6> ipv6_;
  ListenerViewSource listener_view_;
  std::mutex state_lock_;
  mutable std::mutex status_mutex_;
  mutable RuntimeStatus status_;  // guarded by status_mutex_
  runtime::Wakeup update_wakeup_;
  runtime::Wakeup registration_wakeup_;
  runtime::Wakeup hosts_changed_wakeup_;
};

// Builds the link and fills its result code from the stored state (a failed
// read leaves it none). Never fails.
std::shared_ptr<PellarLink> new_pellar_link(persistence::MainDatabase database, reachability::PellarLinkHandle handle,
                                            std::shared_ptr<reachability::DetectedExternalAddress> external,
                                            std::shared_ptr<reachability::LocalIpv6> ipv6,
                                            ListenerViewSource listener_view);

// --- The store ---------------------------------------------------------------

// Prints "BRELLIX_PELLAR_LINK_UNREADABLE error=..." for a document that does
// not read; Storage then and for every database failure.
LinkResult<StoredLinkState> read_pellar_link_state(const persistence::MainDatabase& database);
// Writes section `pellar` whole, then refreshes the result code.
LinkResult<void> save_pellar_link_state(PellarLink& link, const StoredLinkState& state);
// Defaults for a missing or unreadable document ("BRELLIX_PELLAR_IPV6_UNREADABLE
// error=..."); a pending deletion without names lists every stored host.
LinkResult<StoredIpv6> read_pellar_ipv6_state(const PellarLink& link);
LinkResult<void> save_pellar_ipv6_state(const persistence::MainDatabase& database, const StoredIpv6& state);
// Under the link-state lock: `lastSentIpv6` and `lastSentAt` set and saved.
LinkResult<StoredIpv6> record_sent_ipv6(PellarLink& link, const reachability::Ipv6Bytes& address, std::int64_t at);
// Under the link-state lock: the registration replaced, the outcome cleared.
LinkResult<void> store_pending_registration(PellarLink& link, const StoredRegistration& registration);

LinkResult<std::string> encrypt_link_secret(const PellarLink& link, std::span<const std::uint8_t> plain);
LinkResult<std::vector<std::uint8_t>> decrypt_link_secret(const PellarLink& link, std::string_view sealed);

// In memory: a new e-mail address (ASCII case ignored) forgets the hosts, the
// primary and the results; the halt is always cleared.
void replace_account(StoredLinkState& state, std::string email, std::string sealed_password);
// Every host's name and the primary, when an account and a primary are stored.
struct LinkedNames {
  std::vector<std::string> hosts;
  std::string primary;
};
std::optional<LinkedNames> linked_host_names(const StoredLinkState& state);

bool is_update_due(const std::optional<StoredSuccess>& last_success, const std::optional<std::string>& last_sent_ipv6,
                   std::uint32_t ipv4, bool ipv6_sent, const std::optional<reachability::Ipv6Bytes>& ipv6,
                   std::int64_t now);

// Trimmed, trailing dots removed, lower-cased; at most 253 bytes with a dot,
// labels of 1 to 63 letters, digits and "-"; Invalid otherwise.
LinkResult<std::string> normalize_host_name(std::string_view text);

// 0 "good" to 10 "unexpected" of the stored halt (the state's, else the
// first host's); none for another word or no halt.
std::optional<std::uint8_t> link_result_code(const StoredLinkState& state);

// The word of the stored halt ("badauth", "abuse", "nohost", ...) as the
// result code holds it; none while nothing is halted. Takes only the
// runtime-status mutex: safe from any thread, never blocks on the database.
std::optional<std::string> link_halt_word(const PellarLink& link);

// The account's e-mail address and the opened password (wiped on release).
struct AccountCredentials {
  std::string email;
  std::string password;
  AccountCredentials() = default;
  AccountCredentials(std::string e, std::string p) : email(std::move(e)), password(std::move(p)) {}
  AccountCredentials(AccountCredentials&&) noexcept = default;
  AccountCredentials& operator=(AccountCredentials&&) noexcept = default;
  AccountCredentials(const AccountCredentials&) = delete;
  ~AccountCredentials();
};
LinkResult<AccountCredentials> open_account_credentials(const PellarLink& link, const StoredAccount& account);

}  // namespace brellix::pellar_link
