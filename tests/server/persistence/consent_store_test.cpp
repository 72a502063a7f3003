#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "persistence/consent_store.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

constexpr std::int64_t kT = 1'800'000'000;

class ConsentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto migrated = open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(migrated) << persistence_error_detail(migrated.error());
    store_.database = *migrated;
    store_.observer = [this](std::string_view nickname) { notified_.emplace_back(nickname); };
    consent_.enabled = true;
    consent_.accept_phrase = "I Agree";
    consent_.mistype_ban_enabled = true;
    consent_.mistype_ban_attempts = 3;
    consent_.mistype_ban_hours = 2;
    consent_.retention_days = 30;
  }
  ConsentState read(std::string_view nick, std::int64_t now) {
    auto state = read_login_consent(store_.database, consent_, nick, now);
    EXPECT_TRUE(state);
    return state.value_or(ConsentState::Disabled);
  }
  ConsentAttempt attempt(std::string_view nick, std::string_view typed, std::int64_t now) {
    auto result = record_consent_attempt(store_, consent_, nick, typed, now);
    EXPECT_TRUE(result);
    return result.value_or(ConsentAttempt::Disabled);
  }
  std::int64_t rows() {
    auto connection = open_main_database(store_.database);
    return connection ? query_int64(*connection, "SELECT COUNT(*) FROM login_consent").value_or(-1) : -1;
  }

  ::brellix::testing::TempDir dir_;
  LoginConsentStore store_;
  settings::ConsentDocument consent_;
  std::vector<std::string> notified_;
};

TEST_F(ConsentStoreTest, SwitchedOffAnswersDisabledAndWritesNothing) {
  consent_.enabled = false;
  EXPECT_EQ(read("alice", kT), ConsentState::Disabled);
  EXPECT_EQ(attempt("alice", "I Agree", kT), ConsentAttempt::Disabled);
  EXPECT_EQ(rows(), 0);
  // Not even a missing database is touched.
  MainDatabase nowhere = make_main_database(dir_.path() / "no" / "such" / "main.sqlite");
  EXPECT_TRUE(read_login_consent(nowhere, consent_, "alice", kT));
}

TEST_F(ConsentStoreTest, ApprovalLastsTheRetentionAndIgnoresWidthAndNickCase) {
  EXPECT_EQ(read("Alice", kT), ConsentState::Required);
  EXPECT_EQ(attempt("Alice", "\u3000Ｉ Ａｇｒｅｅ ", kT), ConsentAttempt::Accepted);
  EXPECT_EQ(notified_, std::vector<std::string>{"Alice"});
  EXPECT_EQ(read("ALICE", kT + 2'591'999), ConsentState::Approved);
  EXPECT_EQ(read("alice", kT + 2'592'000), ConsentState::Required);
  EXPECT_EQ(rows(), 1);
}

TEST_F(ConsentStoreTest, WrongPhrasesLockOutAndEveryFurtherOneLocksAgain) {
  EXPECT_EQ(attempt("bob", "i agree", kT), ConsentAttempt::Mistyped);  // case matters
  EXPECT_EQ(attempt("bob", "nope", kT + 1), ConsentAttempt::Mistyped);
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(attempt("bob", "nope", kT + 2), ConsentAttempt::Banned);
  EXPECT_EQ(notified_, std::vector<std::string>{"bob"});
  EXPECT_EQ(read("bob", kT + 2 + 7'199), ConsentState::Banned);
  EXPECT_EQ(read("bob", kT + 2 + 7'200), ConsentState::Required);
  EXPECT_EQ(attempt("bob", "nope", kT + 9'000), ConsentAttempt::Banned);

  // The right phrase clears count and lock-out.
  EXPECT_EQ(attempt("bob", "I Agree", kT + 20'000), ConsentAttempt::Accepted);
  EXPECT_EQ(attempt("bob", "nope", kT + 20'001), ConsentAttempt::Mistyped);
}

TEST_F(ConsentStoreTest, LockOutBeatsAValidApprovalAndIsOffWhenBansAreOff) {
  EXPECT_EQ(attempt("carol", "I Agree", kT), ConsentAttempt::Accepted);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(attempt("carol", "x", kT + 1), ConsentAttempt::Mistyped);
  EXPECT_EQ(read("carol", kT + 2), ConsentState::Approved);  // an approval survives wrong phrases
  EXPECT_EQ(attempt("carol", "x", kT + 3), ConsentAttempt::Banned);
  EXPECT_EQ(read("carol", kT + 4), ConsentState::Banned);
  EXPECT_EQ(read("carol", kT + 3 + 7'200), ConsentState::Approved);  // the older approval is still valid

  consent_.mistype_ban_enabled = false;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("dave", "x", kT), ConsentAttempt::Mistyped);
  EXPECT_EQ(read("dave", kT), ConsentState::Required);
}

TEST_F(ConsentStoreTest, ClearingAnApprovalKeepsCountAndLockOut) {
  auto never = reset_login_consent(store_, "erin");
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  EXPECT_TRUE(notified_.empty());

  EXPECT_EQ(attempt("erin", "I Agree", kT), ConsentAttempt::Accepted);
  EXPECT_EQ(attempt("erin", "x", kT + 1), ConsentAttempt::Mistyped);
  notified_.clear();
  auto cleared = reset_login_consent(store_, "ERIN");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(notified_, std::vector<std::string>{"ERIN"});
  EXPECT_EQ(read("erin", kT + 2), ConsentState::Required);
  EXPECT_FALSE(*reset_login_consent(store_, "erin"));
  // The count went on from 1: two more wrong phrases lock out.
  EXPECT_EQ(attempt("erin", "x", kT + 3), ConsentAttempt::Mistyped);
  EXPECT_EQ(attempt("erin", "x", kT + 4), ConsentAttempt::Banned);
}

TEST_F(ConsentStoreTest, FarFutureTimesSaturate) {
  const std::int64_t late = std::numeric_limits<std::int64_t>::max() - 10;
  consent_.mistype_ban_attempts = 1;
  EXPECT_EQ(attempt("fay", "x", late), ConsentAttempt::Banned);
  EXPECT_EQ(read("fay", late + 5), ConsentState::Banned);
  EXPECT_EQ(attempt("gus", "I Agree", late), ConsentAttempt::Accepted);
  EXPECT_EQ(read("gus", late + 5), ConsentState::Approved);
}

TEST(ConsentSubjectKey, FullLowerCasePerCodePoint) {
  struct Case {
    std::string_view nick;
    std::string_view key;
  };
  constexpr Case kCases[] = {
      {"Alice", "alice"},
      {"\u0130stanbul", "i\u0307stanbul"},  // one character becomes two
      {"ΣΑΣ", "σασ"},                         // no final-sigma rule
      {"ＡＢ", "ａｂ"},
      {"名前", "名前"},
  };
  for (const auto& c : kCases) {
    const auto key = consent_subject_key(c.nick);
    EXPECT_EQ(std::string(key.begin(), key.end()), c.key) << c.nick;
  }
}

}  // namespace
}  // namespace brellix::persistence
