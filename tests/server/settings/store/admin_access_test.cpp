#include "settings/store/admin_access.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/password_hash.h"

namespace brellix::settings {
namespace {

class AdminAccessTest : public testing::StoreTest {
 protected:
  void store_credential(std::string_view json) {
    exec("INSERT OR REPLACE INTO app_settings VALUES ('admin_credentials', 1, ?1, 'x', 'x')", {json});
  }
  StoredAdminCredential credential(std::string_view password) {
    auto hash = support::hash_password(password);
    EXPECT_TRUE(hash);
    return StoredAdminCredential{"Root", *hash};
  }
};

TEST_F(AdminAccessTest, InvalidCredentialDocumentsAreTreatedAsAbsent) {
  const std::string_view documents[] = {
      R"({"username":"root","passwordHash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA","extra":1})",
      R"({"username":"root","username":"r","passwordHash":"$argon2id$v=19$m=1,t=2,p=1$c2FsdA$aGFzaA"})",
      R"({"username":"ro ot","passwordHash":"$argon2id$v=19$m=1,t=2,p=1$c2FsdA$aGFzaA"})",
      R"({"username":"root","passwordHash":"plain"})",
      R"(not json)",
  };
  for (auto document : documents) {
    store_credential(document);
    ::testing::internal::CaptureStderr();
    auto read = read_admin_credentials(database_);
    const auto lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read) << document;
    EXPECT_FALSE(*read) << document;
    EXPECT_NE(lines.find("BRELLIX_ADMIN_CREDENTIAL_INVALID treated-as-absent section=admin_credentials\n"),
              std::string::npos);
  }
  store_credential(R"(["root","$argon2id$v=19$m=1,t=2,p=1$c2FsdA$aGFzaA"])");
  auto positional = read_admin_credentials(database_);
  ASSERT_TRUE(positional && *positional);
  EXPECT_EQ((*positional)->username, "root");
}

TEST_F(AdminAccessTest, LoginIgnoresNameCaseAndNeedsThePassword) {
  ASSERT_TRUE(replace_admin_credentials(database_, {true, AdminExposure::Lan}, credential("s3cret"), "admin"));
  EXPECT_TRUE(*verify_admin_login(database_, "rOOT", "s3cret"));
  EXPECT_FALSE(*verify_admin_login(database_, "root", "wrong"));
  EXPECT_FALSE(*verify_admin_login(database_, "other", "s3cret"));
}

TEST_F(AdminAccessTest, EffectivePolicy) {
  struct Case {
    StoredAdminAccessPolicy stored;
    bool with_credential;
    EffectiveAdminAccess expected;
  };
  using E = AdminExposure;
  const Case cases[] = {
      {{false, E::External}, false, {false, E::External, false, E::Loopback, true}},
      // Without a password the local network is refused as well.
      {{false, E::Lan}, false, {false, E::Lan, false, E::Loopback, true}},
      {{false, E::Loopback}, false, {false, E::Loopback, false, E::Loopback, false}},
      {{true, E::External}, false, {true, E::External, false, E::Loopback, true}},
      {{true, E::External}, true, {true, E::External, true, E::External, false}},
      {{true, E::Lan}, true, {true, E::Lan, true, E::Lan, false}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM app_settings WHERE section = 'admin_credentials'");
    if (c.with_credential) store_credential(R"({"username":"root","passwordHash":"$argon2id$v=19$m=1,t=2,p=1$c2FsdA$aGFzaA"})");
    auto effective = derive_admin_access_policy(database_, c.stored);
    ASSERT_TRUE(effective);
    EXPECT_EQ(*effective, c.expected) << admin_exposure_text(c.stored.exposure) << c.stored.password_configured;
  }
}

TEST_F(AdminAccessTest, ReplaceAndRemoveWriteThePolicyAndAudit) {
  ASSERT_TRUE(replace_admin_credentials(database_, {true, AdminExposure::External}, credential("pw"), "admin"));
  EXPECT_EQ(section_revision("admin_credentials"), 1);
  EXPECT_EQ(database_.auth_revision_clock->value, 2u);
  auto policy = read_admin_access_policy(database_);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, (StoredAdminAccessPolicy{true, AdminExposure::External}));
  EXPECT_EQ(text("SELECT details_json FROM audit_events ORDER BY rowid DESC LIMIT 1"),
            R"({"credentialsReplaced":true,"exposure":"external","passwordConfigured":true})");

  // Without a new credential the stored one stays and the clock is not taken.
  ASSERT_TRUE(replace_admin_credentials(database_, {false, AdminExposure::Loopback}, std::nullopt, "admin"));
  EXPECT_EQ(section_revision("admin_credentials"), 1);
  EXPECT_EQ(database_.auth_revision_clock->value, 2u);
  ASSERT_TRUE(replace_admin_credentials(database_, {true, AdminExposure::Lan}, credential("pw2"), "admin"));
  EXPECT_EQ(section_revision("admin_credentials"), 2);

  auto removed = remove_admin_credentials(database_, "command-line");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(*read_admin_access_policy(database_), (StoredAdminAccessPolicy{false, AdminExposure::Loopback}));
  auto again = remove_admin_credentials(database_, "command-line");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(text("SELECT actor || ' ' || details_json FROM audit_events ORDER BY rowid DESC LIMIT 1"),
            R"(command-line {"credentialsRemoved":false,"exposure":"loopback","passwordConfigured":false})");
}

TEST_F(AdminAccessTest, ExhaustedClockRefusesBeforeWriting) {
  database_.auth_revision_clock->value = 3;
  auto refused = replace_admin_credentials(database_, {true, AdminExposure::Lan}, credential("pw"), "admin");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(persistence::PersistenceErrorKind::AuthRevisionClockExhausted));
  EXPECT_EQ(section_json("admin_credentials"), std::nullopt);
  EXPECT_EQ(*read_admin_access_policy(database_), (StoredAdminAccessPolicy{false, AdminExposure::Loopback}));
}

TEST_F(AdminAccessTest, StoredPolicyOutsideItsValuesIsInvalidSchema) {
  auto connection = connect();
  ASSERT_TRUE(connection.execute_batch("PRAGMA ignore_check_constraints = 1; "
                                       "UPDATE admin_access_policy SET exposure = 'world'"));
  auto policy = read_admin_access_policy(database_);
  ASSERT_FALSE(policy);
  EXPECT_TRUE(policy.error().is(persistence::PersistenceErrorKind::InvalidSchema));
}

}  // namespace
}  // namespace brellix::settings
