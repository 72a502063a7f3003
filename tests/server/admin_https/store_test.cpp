// The stored administration certificate state: defaults, the older keys,
// unknown keys kept across saves, the schedule of the next check and the
// sealed secrets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin_https/store.h"
#include "open_nap_tls/self_signed.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::admin_https {
namespace {

class AdminHttpsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::open_and_migrate_main_database(root_.path() / "main.sqlite");
    ASSERT_TRUE(opened);
    database_.emplace(std::move(*opened));
  }
  void put(std::string_view text) {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(open_nap_tls::upsert_settings_section_value(*connection, kAdminHttpsSection, text, "test"));
  }
  nlohmann::json stored_json() {
    auto text = read_admin_https_value(*database_);
    EXPECT_TRUE(text && *text);
    return nlohmann::json::parse(text && *text ? **text : std::string("null"));
  }

  testing::TempDir root_;
  std::optional<persistence::MainDatabase> database_;
};

TEST_F(AdminHttpsStoreTest, NoRowReadsAsTheDefaultsWithNothingScheduled) {
  auto state = load_admin_https_state(*database_);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, settings::Stored{});
  EXPECT_FALSE(next_check_at(*state));
}

TEST_F(AdminHttpsStoreTest, TheScheduleFollowsTheLastWord) {
  const auto with = [](std::string word, std::int64_t at, std::optional<std::string> remote) {
    settings::Stored state;
    state.enabled = true;
    state.last_check_at = at;
    if (!word.empty()) state.last_result = settings::StoredResult{word, at};
    if (remote) state.hosts.push_back({"a.example.net", std::nullopt, settings::StoredRemoteState{*remote, {}, at}, {}});
    return state;
  };
  struct Case {
    settings::Stored state;
    std::optional<std::int64_t> next;
  };
  const Case cases[] = {
      {with("pellar_rate_limited", 0, std::nullopt), 0},
      {with("pellar_rate_limited", 1000, std::nullopt), 4600},
      {with("pellar_unreachable", 1000, "pending"), 4600},
      {with("suspended", 1000, "pending"), 87'400},
      {with("pellar_unavailable", 1000, std::nullopt), 87'400},
      {with("not_linked", 1000, "failed"), 1060},
      {with("applied", 1000, "pending"), 1060},
      {with("received", 1000, "issued"), 87'400},
      {with("", 1000, std::nullopt), 87'400},
      {with("some_new_word", 1000, "failed"), 1060},
      {with("pellar_unreachable", std::numeric_limits<std::int64_t>::max() - 5, std::nullopt),
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(next_check_at(c.state), c.next) << c.state.last_check_at;
  auto off = with("received", 1000, std::nullopt);
  off.enabled = false;
  EXPECT_FALSE(next_check_at(off));
}

TEST_F(AdminHttpsStoreTest, OlderKeysMoveIntoHostsAndUnknownKeysSurviveASave) {
  put(R"({"enabled":true,"extra":{"kept":1},)"
      R"("certificate":{"host":"a.example.net","fingerprint":"old","notAfter":5,"receivedAt":1,"chain":"c","key":"k"},)"
      R"("remote":{"host":"b.example.net","status":"pending","at":7},)"
      R"("hosts":[{"host":"a.example.net","certificate":{"host":"a.example.net","fingerprint":"new","notAfter":9,)"
      R"("receivedAt":2,"chain":"c2","key":"k2"}}]})");
  auto state = load_admin_https_state(*database_);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->certificate);
  EXPECT_FALSE(state->remote);
  ASSERT_EQ(state->hosts.size(), 2u);
  EXPECT_EQ(state->hosts[0].certificate->fingerprint, "new");  // the entry's own is kept
  EXPECT_EQ(state->hosts[1].host, "b.example.net");
  EXPECT_EQ(state->hosts[1].remote, (settings::StoredRemoteState{"pending", std::nullopt, 7}));

  state->last_check_at = 42;
  auto saved = update_admin_https_state(*database_, [](settings::Stored& stored) { stored.last_check_at = 42; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *state);
  const auto written = stored_json();
  EXPECT_EQ(written["extra"], nlohmann::json({{"kept", 1}}));
  EXPECT_TRUE(written["certificate"].is_null());
  EXPECT_TRUE(written["remote"].is_null());
  EXPECT_EQ(written["lastCheckAt"], 42);
  EXPECT_TRUE(written["hosts"][1]["remote"]["error"].is_null());
  EXPECT_TRUE(written["applyNotBefore"].is_null());
  auto reread = load_admin_https_state(*database_);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, *state);
}

TEST_F(AdminHttpsStoreTest, ADocumentThatDoesNotReadIsAnErrorAndNothingIsWrittenOverIt) {
  put(R"({"enabled":true,"lastCheckAt":1.5})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_admin_https_state(*database_).error(), AdminHttpsStoreError::Unreadable);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("BRELLIX_ADMIN_HTTPS_UNREADABLE error=", 0), 0u);

  put("not json");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_admin_https_state(*database_).error(), AdminHttpsStoreError::NotJson);
  EXPECT_EQ(update_admin_https_state(*database_, [](settings::Stored&) {}).error(), AdminHttpsStoreError::NotJson);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(**read_admin_https_value(*database_), "not json");
}

TEST_F(AdminHttpsStoreTest, SecretsAreSealedAndOpenOnlyWhenIntact) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIG...\n-----END PRIVATE KEY-----\n";
  auto cipher = admin_https_cipher(*database_);
  ASSERT_TRUE(cipher);
  auto sealed = seal_admin_https_secret(*cipher, pem);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("PRIVATE"), std::string::npos);
  EXPECT_EQ(*open_admin_https_secret(*cipher, *sealed), pem);
  std::string damaged = *sealed;
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(open_admin_https_secret(*cipher, damaged));
  EXPECT_FALSE(open_admin_https_secret(*cipher, "c2hvcnQ="));
  auto not_text = seal_admin_https_secret(*cipher, std::string("\xff\xfe", 2));
  ASSERT_TRUE(not_text);
  EXPECT_FALSE(open_admin_https_secret(*cipher, *not_text));
}

}  // namespace
}  // namespace brellix::admin_https
