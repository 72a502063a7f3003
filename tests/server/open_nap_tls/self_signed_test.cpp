#include "open_nap_tls/self_signed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "open_nap_tls/certified_key_impl.h"
#include "open_nap_tls/client_tls.h"
#include "open_nap_tls/sealed_text.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/migrations.h"
#include "support/text_codec.h"
#include "testkit/temp_dir.h"

namespace brellix::open_nap_tls {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

struct Row {
  std::string json;
  std::int64_t revision = 0;
  std::string updated_by;
};

class SelfSignedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database) << persistence::describe(database.error());
    database_ = *database;
  }

  std::optional<Row> row() {
    auto connection = persistence::open_main_database(database_);
    auto statement = connection->prepare(
        "SELECT json_value, revision, updated_by FROM app_settings WHERE section = 'open_nap_tls_certificate'");
    if (!*statement->step()) return std::nullopt;
    return Row{*statement->column_text(0), *statement->column_int64(1), *statement->column_text(2)};
  }

  void store(std::string_view json) {
    auto connection = persistence::open_main_database(database_);
    ASSERT_TRUE(upsert_settings_section_value(*connection, kSelfSignedSection, json, "test"));
  }

  std::expected<SelfSignedCertificate, SelfSignedCertificateError> load(std::int64_t now, std::string* lines = nullptr) {
    ::testing::internal::CaptureStderr();
    auto result = load_or_create_self_signed_certificate(database_, now);
    std::string captured = ::testing::internal::GetCapturedStderr();
    if (lines) *lines = captured;
    return result;
  }

  testing::TempDir dir_;
  persistence::MainDatabase database_;
};

TEST_F(SelfSignedTest, FirstStartCreatesTheCertificateAndLaterStartsReuseIt) {
  std::string lines;
  auto first = load(kNow, &lines);
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(lines, "BRELLIX_OPEN_NAP_TLS_SELF_SIGNED_CREATED reason=missing fingerprint=" + first->fingerprint + "\n");
  EXPECT_EQ(first->not_after, kNow + 3650 * 86'400);
  EXPECT_EQ(first->fingerprint.size(), 64u);

  X509* certificate = first->certified_key->certificate();
  char name[128] = {};
  X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  EXPECT_STREQ(name, "/CN=Brellix Server");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(certificate)), 1);
  EXPECT_EQ(X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1), -1);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
  EXPECT_EQ(days, 3651);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(first->certified_key->key()), EVP_PKEY_EC);
  char group[64] = {};
  std::size_t group_length = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(first->certified_key->key(), group, sizeof group, &group_length), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(certificate, first->certified_key->key()), 1);  // self-signed with its own key

  auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1);
  EXPECT_EQ(stored->updated_by, "zozi-diz-tls");
  auto document = nlohmann::json::parse(stored->json);
  EXPECT_EQ(stored->json.find("{\"certificate\":\""), 0u);
  for (const char* key : {"certificate", "privateKey"}) {
    auto decoded = support::base64_decode(document[key].get<std::string>());
    ASSERT_TRUE(decoded);
    EXPECT_GE(decoded->size(), 28u);
    EXPECT_EQ(stored->json.find("BEGIN"), std::string::npos);
  }

  auto second = load(kNow + 86'400, &lines);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(row()->revision, 1);
}

TEST_F(SelfSignedTest, AStartAtOrAfterNotAfterReplacesTheCertificate) {
  auto first = load(kNow);
  ASSERT_TRUE(first);
  std::string lines;
  auto renewed = load(first->not_after, &lines);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->fingerprint, first->fingerprint);
  EXPECT_EQ(lines, "BRELLIX_OPEN_NAP_TLS_SELF_SIGNED_CREATED reason=expired fingerprint=" + renewed->fingerprint + "\n");
  EXPECT_EQ(row()->revision, 2);
}

TEST_F(SelfSignedTest, UnreadableRowsAreReplacedAndExtraKeysAreIgnored) {
  auto first = load(kNow);
  ASSERT_TRUE(first);
  auto document = nlohmann::json::parse(row()->json);

  // An extra key: read normally.
  auto extra = document;
  extra["other"] = 1;
  store(extra.dump());
  auto kept = load(kNow);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->fingerprint, first->fingerprint);

  std::array<std::uint8_t, 32> other_key{};
  other_key.fill(9);
  auto other_cipher = *persistence::new_aes256_gcm_cipher(other_key);
  const std::vector<std::uint8_t> junk{1, 2, 3};
  auto foreign = document;
  foreign["privateKey"] = *seal_text(other_cipher, junk);
  auto not_base64 = document;
  not_base64["certificate"] = "%%%";
  auto duplicate = "{\"certificate\":" + document["certificate"].dump() + ",\"certificate\":" +
                   document["certificate"].dump() + ",\"privateKey\":" + document["privateKey"].dump() + "}";

  for (const std::string& text : {foreign.dump(), not_base64.dump(), duplicate, std::string("[1,2]")}) {
    store(text);
    std::string lines;
    auto replaced = load(kNow, &lines);
    ASSERT_TRUE(replaced) << text;
    EXPECT_EQ(lines.rfind("BRELLIX_OPEN_NAP_TLS_SELF_SIGNED_CREATED reason=unreadable fingerprint=", 0), 0u) << text;
  }
  // The array form of the two texts is read as the object form.
  auto current = nlohmann::json::parse(row()->json);
  store(nlohmann::json::array({current["certificate"], current["privateKey"]}).dump());
  std::string lines;
  EXPECT_TRUE(load(kNow, &lines));
  EXPECT_EQ(lines, "");
}

TEST_F(SelfSignedTest, AKeyOfAnotherCertificateIsRefused) {
  auto a = load(kNow);
  ASSERT_TRUE(a);
  auto a_doc = nlohmann::json::parse(row()->json);
  auto b = load(a->not_after);  // a new certificate and key
  ASSERT_TRUE(b);
  auto b_doc = nlohmann::json::parse(row()->json);
  auto cipher = *persistence::get_application_cipher(database_);
  auto a_cert = *open_sealed_text(cipher, a_doc["certificate"].get<std::string>());
  auto b_key = *open_sealed_text(cipher, b_doc["privateKey"].get<std::string>());
  auto a_key = *open_sealed_text(cipher, a_doc["privateKey"].get<std::string>());
  EXPECT_FALSE(build_self_signed_credentials(a_cert, b_key));
  EXPECT_TRUE(build_self_signed_credentials(a_cert, a_key));
}

TEST_F(SelfSignedTest, ADatabaseReadErrorIsReturnedAndNothingIsReplaced) {
  auto connection = persistence::open_main_database(database_);
  ASSERT_TRUE(connection->execute_batch("ALTER TABLE app_settings RENAME TO app_settings_gone"));
  std::string lines;
  auto result = load(kNow, &lines);
  ASSERT_FALSE(result);
  const std::string text = describe(result.error());
  EXPECT_TRUE(text.starts_with("the self-signed certificate could not be stored: ")) << text;
  EXPECT_NE(text.find("app_settings"), std::string::npos) << text;
  EXPECT_EQ(lines, "");
}

TEST(SelfSignedErrors, Texts) {
  using Kind = SelfSignedCertificateError::Kind;
  EXPECT_EQ(describe(SelfSignedCertificateError{Kind::Storage, "disk full"}),
            "the self-signed certificate could not be stored: disk full");
  EXPECT_EQ(describe(SelfSignedCertificateError{Kind::Generation, "no entropy"}),
            "the self-signed certificate could not be generated: no entropy");
}

TEST_F(SelfSignedTest, TheBootstrapStepServesTheCertificateOnceAStateIsAttached) {
  ::testing::internal::CaptureStderr();
  auto source = prepare_client_tls(database_, kNow, std::make_shared<AdminCertificateState>());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->loaded);
  EXPECT_TRUE(tls_acceptor_at(source.get(), kNow));
  EXPECT_FALSE(tls_acceptor_at(source.get(), source->resolver->self_signed()->not_after));

  auto detached = prepare_client_tls(database_, kNow, nullptr);
  ASSERT_TRUE(detached);
  EXPECT_FALSE(tls_acceptor_at(detached.get(), kNow));  // nothing is served without a state
}

TEST_F(SelfSignedTest, TheBootstrapStepGoesOnWithoutACertificateWhenTheDatabaseFails) {
  auto connection = persistence::open_main_database(database_);
  ASSERT_TRUE(connection->execute_batch("ALTER TABLE app_settings RENAME TO app_settings_gone"));
  ::testing::internal::CaptureStderr();
  auto source = prepare_client_tls(database_, kNow, std::make_shared<AdminCertificateState>());
  std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->loaded);
  EXPECT_FALSE(tls_acceptor_at(source.get(), kNow));
  EXPECT_EQ(lines.rfind("BRELLIX_OPEN_NAP_TLS_DEGRADED stage=self-signed error=", 0), 0u) << lines;
}

}  // namespace
}  // namespace brellix::open_nap_tls
