// Login consent: the check by state, replies to the consent name (the
// login notices' sender) in any letter case, the hold on channel text, and
// an unreadable store that lets the user through.
#include "features/consent/login_consent.h"

#include <gtest/gtest.h>

#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_control.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/temp_dir.h"

namespace brellix::features {
namespace {

class LoginConsentTest : public testing::EffectsTest {
 protected:
  LoginConsentTest() {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    EXPECT_TRUE(database);
    database_ = std::make_shared<const persistence::MainDatabase>(std::move(*database));
  }
  void set_consent(bool enabled, bool chat_block = true, std::string sender = "Consent") {
    auto current = *settings_->session_settings();
    current.revision += 1;
    current.consent.enabled = enabled;
    current.consent.accept_phrase = "I agree";
    current.consent.chat_block = chat_block;
    current.login_message_sender = std::move(sender);
    ASSERT_TRUE(settings_->offer_session_settings(current));
  }
  bool blocks_chat(const CommandRuntime& runtime, std::string name) {
    auto answer = scheduler_.block_on(consent_blocks_chat(runtime, scheduler_.blocking_pool(), std::move(name)));
    EXPECT_TRUE(answer);
    return answer.value_or(false);
  }
  CommandRuntime runtime(std::shared_ptr<const persistence::MainDatabase> database) {
    return delivered(builder().accounts(nullptr, std::move(database)));
  }
  bool lacks(const CommandRuntime& runtime, std::string name) {
    auto answer = scheduler_.block_on(lacks_login_consent(runtime, scheduler_.blocking_pool(), std::move(name)));
    EXPECT_TRUE(answer);
    return answer.value_or(false);
  }
  void reply(const CommandRuntime& runtime, const registry::SessionKey& key, std::string target, std::string text) {
    EXPECT_TRUE(scheduler_.block_on(record_consent_reply(runtime, scheduler_.blocking_pool(), key, std::move(target),
                                                         std::move(text))));
  }

  brellix::testing::TempDir dir_;
  std::shared_ptr<const persistence::MainDatabase> database_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
};

TEST_F(LoginConsentTest, DisabledNeverBlocksAndRecordsNothing) {
  auto alice = log_in("alice", 1);
  auto rt = runtime(database_);
  EXPECT_FALSE(lacks(rt, "alice"));
  reply(rt, alice.key, "Consent", "I agree");
  set_consent(true);
  EXPECT_TRUE(lacks(rt, "alice"));  // the earlier reply was not recorded
}

TEST_F(LoginConsentTest, ReplyToTheConsentNameInAnyCaseApproves) {
  set_consent(true);
  auto alice = log_in("alice", 1);
  auto bob = log_in("bob", 1);
  auto rt = runtime(database_);
  EXPECT_TRUE(lacks(rt, "alice"));
  reply(rt, alice.key, "someone", "I agree");  // not the consent name
  EXPECT_TRUE(lacks(rt, "alice"));
  reply(rt, alice.key, "CONSENT", "I agree");
  EXPECT_FALSE(lacks(rt, "ALICE"));
  reply(rt, bob.key, "consent", "nope");
  EXPECT_TRUE(lacks(rt, "bob"));
}

// The consent name follows the login notices' sender as it is changed.
TEST_F(LoginConsentTest, ConsentNameIsTheCurrentNoticeSender) {
  set_consent(true, true, "TermsBot");
  auto alice = log_in("alice", 1);
  auto rt = runtime(database_);
  EXPECT_EQ(consent_name_of(rt), "TermsBot");
  reply(rt, alice.key, "Consent", "I agree");
  EXPECT_TRUE(lacks(rt, "alice"));
  reply(rt, alice.key, "termsbot", "I agree");
  EXPECT_FALSE(lacks(rt, "alice"));
  set_consent(false);
  EXPECT_FALSE(consent_name_of(rt));
}

TEST_F(LoginConsentTest, ChatIsHeldBackOnlyWithChatBlockUntilConsent) {
  auto alice = log_in("alice", 1);
  auto rt = runtime(database_);
  EXPECT_FALSE(blocks_chat(rt, "alice"));  // consent off
  set_consent(true, false);
  EXPECT_FALSE(blocks_chat(rt, "alice"));  // consent on, chat not blocked
  set_consent(true, true);
  EXPECT_TRUE(blocks_chat(rt, "alice"));
  reply(rt, alice.key, "Consent", "I agree");
  EXPECT_FALSE(blocks_chat(rt, "alice"));
}

// Consent as the held settings have it: from the settings the server starts
// with, and not from settings of an older revision, which are refused.
TEST_F(LoginConsentTest, ConsentFollowsTheHeldSettingsOnly) {
  auto snapshot = settings::default_settings_snapshot("server.example");
  ASSERT_TRUE(snapshot);
  settings::OpenNapSettingsRecord stored{std::move(*snapshot)};
  stored.settings.consent.enabled = true;
  auto started = std::make_shared<settings::OpenNapSettingsControl>(stored);
  ASSERT_TRUE(started->session_settings()->consent.enabled);
  EXPECT_TRUE(started->consent_enabled());

  set_consent(true);
  auto older = *settings_->session_settings();
  older.revision -= 1;
  older.consent.enabled = false;
  EXPECT_FALSE(settings_->offer_session_settings(older));
  auto rt = runtime(database_);
  EXPECT_EQ(consent_name_of(rt), "Consent");
  EXPECT_TRUE(blocks_chat(rt, "alice"));
}

TEST_F(LoginConsentTest, NoDatabaseOrUnreadableStoreLetsUsersThrough) {
  set_consent(true);
  EXPECT_FALSE(lacks(runtime(nullptr), "alice"));
  auto broken = std::make_shared<const persistence::MainDatabase>(
      persistence::make_main_database(dir_.path() / "missing" / "main.sqlite"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(lacks(runtime(broken), "alice"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OPENNAP_CONSENT_DEGRADED error_id=state-unreadable\n");
}

}  // namespace
}  // namespace brellix::features
