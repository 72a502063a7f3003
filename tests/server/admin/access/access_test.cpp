#include <gtest/gtest.h>

#include "admin/access/access.h"
#include "admin/serving/listener.h"
#include "features/administration/admin_certificates.h"

namespace brellix::admin {
namespace {

boost::asio::ip::address ip(std::string_view text) { return boost::asio::ip::make_address(text); }

TEST(AdminAccess, ExposureAdmitsItsPeers) {
  struct Case {
    AdminExposure exposure;
    std::string_view peer;
    bool admitted;
  };
  const Case cases[] = {
      {AdminExposure::Loopback, "127.5.6.7", true},   {AdminExposure::Loopback, "::1", true},
      {AdminExposure::Loopback, "::ffff:127.0.0.1", false}, {AdminExposure::Loopback, "10.0.0.1", false},
      {AdminExposure::Lan, "10.1.2.3", true},         {AdminExposure::Lan, "172.31.0.1", true},
      {AdminExposure::Lan, "169.254.1.1", true},      {AdminExposure::Lan, "::ffff:192.168.0.5", true},
      {AdminExposure::Lan, "fd00::1", true},          {AdminExposure::Lan, "fe80::1", true},
      {AdminExposure::Lan, "172.32.0.1", false},      {AdminExposure::Lan, "100.64.0.1", false},
      {AdminExposure::Lan, "2001:db8::1", false},     {AdminExposure::External, "203.0.113.9", true},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(peer_allowed_by_exposure(item.exposure, ip(item.peer)), item.admitted)
        << settings::admin_exposure_text(item.exposure) << " " << item.peer;
  }
}

TEST(AdminAccess, RemotePeersGetTlsOrNothingAndLoopbackPeersPlainHttp) {
  struct Case {
    AdminExposure exposure;
    std::string_view peer;
    bool usable;
    AdminTransport transport;
  };
  const Case cases[] = {
      {AdminExposure::Loopback, "192.168.1.10", false, AdminTransport::Plain},
      {AdminExposure::Lan, "127.0.0.1", false, AdminTransport::Plain},
      {AdminExposure::External, "::1", false, AdminTransport::Plain},
      {AdminExposure::External, "::ffff:127.0.0.5", false, AdminTransport::Plain},
      {AdminExposure::Lan, "192.168.1.10", false, AdminTransport::Refuse},
      {AdminExposure::Lan, "192.168.1.10", true, AdminTransport::Tls},
      {AdminExposure::External, "203.0.113.9", false, AdminTransport::Refuse},
      {AdminExposure::External, "203.0.113.9", true, AdminTransport::Tls},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(choose_admin_transport(item.exposure, ip(item.peer), item.usable), item.transport)
        << settings::admin_exposure_text(item.exposure) << " " << item.peer << " " << item.usable;
  }
}

TEST(AdminAccess, TheRefusalLineIsWrittenOncePerEntryIntoTheRefusingState) {
  AdminRemoteRefusalReport report;
  ::testing::internal::CaptureStderr();
  report.observe(AdminExposure::Loopback, false);
  report.observe(AdminExposure::Lan, false);
  report.observe(AdminExposure::Lan, false);
  report.observe(AdminExposure::External, false);
  report.observe(AdminExposure::External, true);
  report.observe(AdminExposure::External, false);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "BRELLIX_ADMIN_REMOTE_REFUSED exposure=lan reason=https-not-usable\n"
            "BRELLIX_ADMIN_REMOTE_REFUSED exposure=external reason=https-not-usable\n"
            "BRELLIX_ADMIN_REMOTE_REFUSED exposure=external reason=https-not-usable\n");
}

TEST(AdminAccess, AnAccessChangeTakesTheDerivedValuesKeepsTheAddressAndAsksForARebind) {
  const Endpoint bound(ip("127.0.0.1"), 38080);
  auto cells = new_admin_access_cells(false, AdminExposure::Loopback, bound);
  AdminRemoteRefusalReport report;
  features::AdminCertificateStore https;
  auto [sender, receiver] = runtime::make_watch(bound);
  const Endpoint wanted(ip("0.0.0.0"), 38080);
  ::testing::internal::CaptureStderr();
  apply_admin_access_change(*cells.access, report, https, &sender, AdminAccessChange{true, AdminExposure::Lan, wanted});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_ADMIN_REMOTE_REFUSED exposure=lan reason=https-not-usable\n");
  const auto values = cells.access->read();
  EXPECT_TRUE(values.password_configured);
  EXPECT_EQ(values.exposure, AdminExposure::Lan);
  EXPECT_EQ(values.bound, bound);
  EXPECT_EQ(receiver.borrow(), wanted);
}

}  // namespace
}  // namespace brellix::admin
