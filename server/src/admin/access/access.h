// The administration access cells and the peer tests built on them: the
// access state (password-configured flag, exposure, bound address) and the
// administration HTTPS host names, each behind its own read-write lock; which
// peers an exposure admits; the one line that tells the operator that remote
// administrators are refused until HTTPS is usable; and the run-time change
// of the access settings.
// Readers and writers on any thread; each lock is held only to copy or
// replace, never two at once, never across an await.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/watch.h"
#include "settings/store/admin_access.h"

namespace brellix::features {
struct AdminCertificateStore;
}

namespace brellix::admin {

using Endpoint = boost::asio::ip::tcp::endpoint;
using settings::AdminExposure;

struct AdminAccessValues {
  bool password_configured = false;
  AdminExposure exposure = AdminExposure::Loopback;
  Endpoint bound;
};

class AdminAccessState {
 public:
  explicit AdminAccessState(AdminAccessValues values) : values_(std::move(values)) {}
  AdminAccessValues read() const;
  void write(AdminAccessValues values);

 private:
  mutable std::shared_mutex mutex_;
  AdminAccessValues values_;  // guarded by mutex_
};

class AdminHttpsHosts {
 public:
  std::vector<std::string> read() const;
  void replace(std::vector<std::string> names);

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> names_;  // guarded by mutex_
};

struct AdminAccessCells {
  std::shared_ptr<AdminAccessState> access;
  std::shared_ptr<AdminHttpsHosts> hosts;
};

AdminAccessCells new_admin_access_cells(bool password_configured, AdminExposure exposure, Endpoint bound);
Endpoint read_access_bound_address(const AdminAccessState& cell);
std::vector<std::string> read_admin_https_hosts(const AdminHttpsHosts& cell);

// An IPv4-mapped address as its IPv4 address; every other address as is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);
// The accept operation's loopback set: 127.0.0.0/8, ::1, and IPv4-mapped 127.x.
bool is_loopback_peer(const boost::asio::ip::address& address);
// The password-less administrator's and the loopback exposure's set:
// 127.0.0.0/8 and exactly ::1 (a mapped address does not count).
bool is_strict_loopback(const boost::asio::ip::address& address);
bool is_lan_address(const boost::asio::ip::address& address);
bool peer_allowed_by_exposure(AdminExposure exposure, const boost::asio::ip::address& address);

// Writes "BRELLIX_ADMIN_REMOTE_REFUSED exposure=<lan|external>
// reason=https-not-usable" whenever a change enters the state in which
// remote peers are refused: exposure lan or external while HTTPS is not
// usable. Each entry is written once; staying in the state writes nothing.
class AdminRemoteRefusalReport {
 public:
  void observe(AdminExposure exposure, bool https_usable);

 private:
  std::mutex mutex_;
  std::optional<AdminExposure> refused_;  // guarded by mutex_: the exposure of the current refusal
};

// A run-time change of the administration access settings: the store's
// derived flag and exposure go into the access cell (the bound address stays
// until the listener rebinds), a new requested address is published to the
// serve task, and the refusal line is written when the change enters that
// state. Unless the command line fixed the address, the exposure moves it:
// 0.0.0.0 for lan or external, 127.0.0.1 for loopback, on the bound port; an
// address other than the bound one is requested.
struct AdminAccessChange {
  bool password_configured = false;  // the derived (effective) flag
  AdminExposure exposure = AdminExposure::Loopback;  // the derived exposure
  std::optional<Endpoint> requested;  // a new requested address, if any
  bool address_follows_exposure = false;  // no address was given on the command line
};
void apply_admin_access_change(AdminAccessState& cell, AdminRemoteRefusalReport& report,
                               features::AdminCertificateStore& https, runtime::WatchSender<Endpoint>* rebind,
                               AdminAccessChange change);

}  // namespace brellix::admin
