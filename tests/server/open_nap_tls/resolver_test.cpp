#include "open_nap_tls/resolver.h"

#include <gtest/gtest.h>

namespace brellix::open_nap_tls {
namespace {

// Choice tests need no real key: the resolver only hands the pointer on.
std::shared_ptr<const CertifiedKey> fake_key(int id) {
  return std::shared_ptr<const CertifiedKey>(reinterpret_cast<const CertifiedKey*>(static_cast<std::intptr_t>(id)),
                                             [](const CertifiedKey*) {});
}

TEST(OpenNapResolver, PrefersAValidIssuedCertificateThenTheDefault) {
  // No administration state: nothing, even with a valid default.
  OpenNapResolver stateless(SelfSignedCertificate{"ab", fake_key(1), 1000}, nullptr);
  EXPECT_EQ(stateless.select_current_certificate(10).first, CertificateChoice::None);

  auto state = std::make_shared<AdminCertificateState>();
  OpenNapResolver resolver(SelfSignedCertificate{"ab", fake_key(1), 1000}, state);
  EXPECT_EQ(resolver.select_current_certificate(10), std::make_pair(CertificateChoice::SelfSigned, fake_key(1)));
  EXPECT_EQ(resolver.select_current_certificate(1000).first, CertificateChoice::None);  // now == notAfter

  InstalledCertificateSet set;
  set.primary_host = "primary.example";
  set.certificates = {{"other.example", "o", 500, fake_key(2)},
                      {"primary.example", "p", 300, fake_key(3)},
                      {"late.example", "l", 2000, fake_key(4)}};
  state->install_certificate_set(set);
  EXPECT_EQ(resolver.select_current_certificate(10).second, fake_key(3));   // the primary host first
  EXPECT_EQ(resolver.select_current_certificate(400).second, fake_key(2));  // then installed order
  EXPECT_EQ(resolver.select_current_certificate(1500), std::make_pair(CertificateChoice::Issued, fake_key(4)));
  EXPECT_EQ(resolver.select_current_certificate(3000).first, CertificateChoice::None);
}

}  // namespace
}  // namespace brellix::open_nap_tls
