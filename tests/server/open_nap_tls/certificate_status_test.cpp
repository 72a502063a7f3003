#include "open_nap_tls/certificate_status.h"

#include <gtest/gtest.h>

#include "open_nap_tls/self_signed.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::open_nap_tls {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

// A real certificate with its key, made the way the listener makes its
// default one (each data root gets a new key pair).
SelfSignedCertificate make_certificate(const std::filesystem::path& root, std::int64_t now) {
  auto database = persistence::open_and_migrate_main_database(root / "main.sqlite");
  EXPECT_TRUE(database);
  ::testing::internal::CaptureStderr();
  auto made = load_or_create_self_signed_certificate(*database, now);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(made) << (made ? "" : describe(made.error()));
  return *made;
}

TEST(ClientTlsCertificateStatus, FollowsTheSwitchAndTheCertificateInForce) {
  testing::TempDir one;
  testing::TempDir two;
  const auto self_signed = make_certificate(one.path(), kNow);
  const auto host = make_certificate(two.path(), kNow);
  ASSERT_NE(self_signed.fingerprint, host.fingerprint);

  auto admin = std::make_shared<AdminCertificateState>();
  auto resolver = std::make_shared<OpenNapResolver>(self_signed, admin);
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  const ClientTlsState state{enabled, resolver};

  struct Case {
    const char* what;
    bool on;
    bool host_installed;
    std::int64_t host_not_after;
    std::int64_t now;
    std::string_view state;
    std::string_view kind;
  };
  const Case cases[] = {
      {"switched off, certificates valid", false, true, kNow + 100, kNow, "disabled", ""},
      {"only the default, valid", true, false, 0, kNow, "ready", "self_signed"},
      {"only the default, expired", true, false, 0, self_signed.not_after, "not_ready", ""},
      {"a valid host certificate wins", true, true, kNow + 100, kNow, "ready", "pellar"},
      {"an expired host certificate yields", true, true, kNow - 1, kNow, "ready", "self_signed"},
      {"nothing valid at all", true, true, kNow - 1, self_signed.not_after + 1, "not_ready", ""},
  };
  for (const auto& c : cases) {
    enabled->store(c.on);
    if (c.host_installed) {
      InstalledCertificateSet set;
      set.primary_host = "nap.example";
      set.certificates = {{"nap.example", host.fingerprint, c.host_not_after, host.certified_key}};
      admin->install_certificate_set(set);
    } else {
      admin->install_certificate_set(std::nullopt);
    }
    const auto status = client_tls_certificate_status(state, c.now);
    EXPECT_EQ(status.state, c.state) << c.what;
    ASSERT_EQ(status.certificate.has_value(), c.state == "ready") << c.what;
    if (!status.certificate) continue;
    EXPECT_EQ(status.certificate->kind, c.kind) << c.what;
    // The certificate's own expiry and digest, whatever the installed set says.
    const auto& chosen = c.kind == "pellar" ? host : self_signed;
    EXPECT_EQ(status.certificate->fingerprint, chosen.fingerprint) << c.what;
    EXPECT_EQ(status.certificate->not_after, format_utc_timestamp(chosen.not_after)) << c.what;
    EXPECT_EQ(status.certificate->fingerprint.size(), 64u) << c.what;
  }
}

TEST(ClientTlsCertificateStatus, WithoutSwitchOrResolver) {
  EXPECT_EQ(client_tls_certificate_status(ClientTlsState{}, kNow).state, "disabled");
  auto on = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(client_tls_certificate_status(ClientTlsState{on, nullptr}, kNow).state, "not_ready");
}

TEST(ClientTlsCertificateStatus, TimestampsAndJson) {
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'792'229'400, "2026-10-17T09:30:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, ""},
      {-62'167'219'200, "0000-01-01T00:00:00Z"},
      {-62'167'219'201, ""},
      {-1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace brellix::open_nap_tls
