#include "admin/access/access.h"

#include <chrono>

#include "features/administration/admin_certificates.h"
#include "features/channels/force_enter.h"
#include "observability/event_line.h"

namespace brellix::admin {
namespace {

registry::PeerAddress to_peer(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return registry::PeerAddress::v4(b[0], b[1], b[2], b[3]);
  }
  return registry::PeerAddress::v6(address.to_v6().to_bytes());
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

AdminAccessValues AdminAccessState::read() const {
  std::shared_lock lock(mutex_);
  return values_;
}

void AdminAccessState::write(AdminAccessValues values) {
  std::unique_lock lock(mutex_);
  values_ = std::move(values);
}

std::vector<std::string> AdminHttpsHosts::read() const {
  std::shared_lock lock(mutex_);
  return names_;
}

void AdminHttpsHosts::replace(std::vector<std::string> names) {
  std::unique_lock lock(mutex_);
  names_.swap(names);
}

AdminAccessCells new_admin_access_cells(bool password_configured, AdminExposure exposure, Endpoint bound) {
  return AdminAccessCells{
      std::make_shared<AdminAccessState>(AdminAccessValues{password_configured, exposure, bound}),
      std::make_shared<AdminHttpsHosts>()};
}

Endpoint read_access_bound_address(const AdminAccessState& cell) { return cell.read().bound; }

std::vector<std::string> read_admin_https_hosts(const AdminHttpsHosts& cell) { return cell.read(); }

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool is_strict_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool is_loopback_peer(const boost::asio::ip::address& address) { return is_strict_loopback(unmapped(address)); }

bool is_lan_address(const boost::asio::ip::address& address) { return features::is_lan_address(to_peer(address)); }

bool peer_allowed_by_exposure(AdminExposure exposure, const boost::asio::ip::address& address) {
  switch (exposure) {
    case AdminExposure::Loopback:
      return is_strict_loopback(address);
    case AdminExposure::Lan:
      return is_lan_address(address);
    case AdminExposure::External:
      return true;
  }
  return false;
}

void AdminRemoteRefusalReport::observe(AdminExposure exposure, bool https_usable) {
  const bool refusing = exposure != AdminExposure::Loopback && !https_usable;
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    if (!refusing) {
      refused_.reset();
    } else if (refused_ != exposure) {
      refused_ = exposure;
      write = true;
    }
  }
  if (write) {
    observability::write_event_line("BRELLIX_ADMIN_REMOTE_REFUSED exposure={} reason=https-not-usable",
                                    settings::admin_exposure_text(exposure));
  }
}

void apply_admin_access_change(AdminAccessState& cell, AdminRemoteRefusalReport& report,
                               features::AdminCertificateStore& https, runtime::WatchSender<Endpoint>* rebind,
                               AdminAccessChange change) {
  auto values = cell.read();
  values.password_configured = change.password_configured;
  values.exposure = change.exposure;
  cell.write(values);
  report.observe(change.exposure,
                 features::https_availability(https, unix_now()) == features::HttpsAvailability::Usable);
  auto requested = change.requested;
  if (!requested && change.address_follows_exposure) {
    const auto address = change.exposure == AdminExposure::Loopback ? boost::asio::ip::address_v4::loopback()
                                                                    : boost::asio::ip::address_v4::any();
    const Endpoint wanted{address, values.bound.port()};
    if (wanted != values.bound) requested = wanted;
  }
  if (requested && rebind != nullptr) rebind->send(*requested);
}

}  // namespace brellix::admin
