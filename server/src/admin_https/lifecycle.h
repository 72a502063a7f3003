// The administration certificate lifecycle: `AdminHttps` is switched on and
// off by the administrator, checks the linked hosts' certificates with the
// dynamic-DNS service (on schedule and on demand, with a shared 60-second
// cooldown for manual checks), records per-host and overall results, and
// installs the valid stored certificates into what both listeners serve
// from: the administration listener's certificate store and the client
// listener's certificate state.
//
// Locks, in order: the check lock (held for a whole check, taken without
// waiting), the store lock (one load-modify-save of `admin_https`), the
// link's runtime-status mutex (to read the result code). The certificate
// stores' write locks are never taken under the store lock; the cooldown
// mutex is a leaf. No lock is held across a service request. Every
// operation blocks (database, service): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin_https/results.h"
#include "features/administration/admin_certificates.h"
#include "observability/operation_log.h"
#include "open_nap_tls/resolver.h"
#include "pellar_link/link.h"
#include "runtime/wakeup.h"
#include "settings/admin_certificate_records.h"

namespace brellix::admin_https {

// What the administration service lends the lifecycle: its exposure word
// ("loopback", "lan" or "external"), the HTTPS host names its Origin checks
// accept, and a call after every change of HTTPS usability (the switch, an
// install, a tick that may find certificates expired), which writes the
// remote-refusal line when remote peers become refused. Safe on any thread.
struct AdminAccessLink {
  std::function<std::string()> exposure;
  std::function<void(std::vector<std::string>)> replace_https_host_names;
  std::function<void()> https_usability_changed;
};

struct AdminHttpsError {
  enum class Kind : std::uint8_t { NotLinked, Disabled, Busy, TooSoon, Unavailable };
  Kind kind = Kind::Unavailable;
  std::uint64_t retry_after = 0;  // TooSoon: seconds until a manual check is admitted
  bool operator==(const AdminHttpsError&) const = default;
};
// "no dynamic-DNS account with a primary host is linked", "administration
// HTTPS is switched off", "another certificate check is running", "a manual
// check ran less than 60 seconds ago", "the administration certificate
// state cannot be read".
std::string_view describe(const AdminHttpsError& error);

template <class T>
using AdminHttpsResult = std::expected<T, AdminHttpsError>;

// The status as the administration API shows it; times as UTC text.
struct CertificateView {
  std::string host;
  std::string not_after;
  std::string received_at;
};
struct RemoteView {
  std::string status;
  std::optional<std::string> error;
  std::string at;
};
struct ResultView {
  std::string code;
  std::string at;
};
struct HostItem {
  std::string host;
  bool primary = false;
  std::optional<CertificateView> certificate;
  std::optional<RemoteView> remote;
  std::optional<ResultView> last_result;
};
struct Quota {
  std::uint32_t limit = 5;
  std::int64_t window_days = 30;
  std::uint64_t required = 0;
  std::uint64_t recent = 0;
};
struct AdminHttpsStatus {
  std::string service;
  bool linked = false;
  std::optional<std::string> fqdn;
  bool enabled = false;
  std::string serving;  // "off", "https", "refused", "not_external"
  std::optional<CertificateView> certificate;
  std::optional<RemoteView> remote;
  std::vector<HostItem> hosts;
  std::optional<ResultView> last_result;
  std::optional<std::string> next_check_at;
  std::optional<std::string> apply_not_before;
  Quota quota;
};
// Keys in the document's order.
std::string admin_https_status_json(const AdminHttpsStatus& status);

class AdminHttps {
 public:
  // `recorder`: where the certificate checks' operation events go (none:
  // they are not recorded).
  AdminHttps(persistence::MainDatabase database, std::shared_ptr<pellar_link::PellarLink> link,
             std::shared_ptr<features::AdminCertificateStore> store,
             std::shared_ptr<open_nap_tls::AdminCertificateState> client_state, AdminAccessLink access,
             observability::OperationRecorder recorder);

  const persistence::MainDatabase& database() const { return database_; }
  pellar_link::PellarLink& link() const { return *link_; }
  features::AdminCertificateStore& store() const { return *store_; }
  open_nap_tls::AdminCertificateState& client_state() const { return *client_state_; }
  const AdminAccessLink& access() const { return access_; }
  const runtime::Wakeup& certificate_wakeup() const { return certificate_wakeup_; }

  // The store lock: one load-modify-save of `admin_https`.
  std::unique_lock<std::mutex> lock_store() { return std::unique_lock(store_lock_); }
  // The check lock, taken without waiting; not owned when another check holds it.
  std::unique_lock<std::mutex> try_lock_check() { return std::unique_lock(check_lock_, std::try_to_lock); }

  // The last admitted manual check, under the cooldown mutex (a leaf).
  template <class Fn>
  auto with_cooldown(Fn&& fn) {
    std::lock_guard lock(cooldown_mutex_);
    return fn(last_manual_check_);
  }

  const observability::OperationRecorder& recorder() const { return recorder_; }

 private:
  persistence::MainDatabase database_;
  std::shared_ptr<pellar_link::PellarLink> link_;
  std::shared_ptr<features::AdminCertificateStore> store_;
  std::shared_ptr<open_nap_tls::AdminCertificateState> client_state_;
  AdminAccessLink access_;
  std::mutex check_lock_;
  std::mutex store_lock_;
  std::mutex cooldown_mutex_;
  std::optional<std::int64_t> last_manual_check_;  // guarded by cooldown_mutex_
  const observability::OperationRecorder recorder_;
  runtime::Wakeup certificate_wakeup_;
};

// Builds the object and restores it from the stored document.
std::shared_ptr<AdminHttps> new_admin_https(persistence::MainDatabase database,
                                            std::shared_ptr<pellar_link::PellarLink> link,
                                            std::shared_ptr<features::AdminCertificateStore> store,
                                            std::shared_ptr<open_nap_tls::AdminCertificateState> client_state,
                                            AdminAccessLink access, std::int64_t now,
                                            observability::OperationRecorder recorder = nullptr);

// The flags from the stored document, then its certificates installed; a
// document that cannot be read marks HTTPS refused and prints
// "BRELLIX_ADMIN_HTTPS_DEGRADED stage=restore result=storage_failed".
void restore_admin_https(AdminHttps& https, std::int64_t now);

AdminHttpsResult<AdminHttpsStatus> set_admin_https_enabled(AdminHttps& https, bool enabled, std::int64_t now);
AdminHttpsResult<AdminHttpsStatus> admin_https_status(AdminHttps& https, std::int64_t now);
AdminHttpsResult<void> try_claim_manual_check(AdminHttps& https, std::int64_t now);
AdminHttpsResult<AdminCertificateResult> check_certificates_now(AdminHttps& https, std::int64_t now);
AdminHttpsResult<AdminCertificateResult> apply_certificates_now(AdminHttps& https, std::int64_t now);
// None: nothing was due (or the check was disabled or busy).
AdminHttpsResult<std::optional<AdminCertificateResult>> run_scheduled_check(AdminHttps& https, std::int64_t now);
AdminHttpsResult<AdminCertificateResult> run_certificate_check(AdminHttps& https, std::int64_t now, bool with_requests);
// The linked hosts' stored certificates that open and validate at `now`,
// into the administration store, then the client state, then the host names.
void install_certificates(AdminHttps& https, const settings::Stored& state, std::int64_t now);

// The overall word of a run's pairs (bad credentials first, then the fixed
// priority); not_linked without pairs.
AdminCertificateResult overall_result(const std::vector<std::pair<std::string, AdminCertificateResult>>& pairs);

}  // namespace brellix::admin_https
