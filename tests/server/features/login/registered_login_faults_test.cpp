// The registered login when its stores, locks or frames fail, and the bans
// it meets: what the login answers, what it records and what it leaves.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "features/channels/force_enter.h"
#include "login_command_fixture.h"
#include "persistence/accounts/access_rules.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/passwords.h"
#include "persistence/consent_store.h"
#include "registry/registry_impl.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/friends.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::LoginAccepted;
using session_command::LoginRejected;
using session_command::LoginRejectedWithNotice;
using testing::Frames;

// A registry that cannot answer ends the login without a reply at the step
// that asked it: the terminal count comes first, then the admission lock.
struct PoisonedCase {
  const char* what;
  bool registry;
  bool admission;
  const char* stage;
  friend void PrintTo(const PoisonedCase& c, std::ostream* os) { *os << c.what; }
};

class LoginCommandPoisonedTest : public LoginCommandTest, public ::testing::WithParamInterface<PoisonedCase> {};

TEST_P(LoginCommandPoisonedTest, TheStageNamesTheFirstLockThatFailed) {
  const auto& c = GetParam();
  if (c.registry) registry_->impl().state.poison();
  if (c.admission) registry_->admission_lock()->poison();
  ::testing::internal::CaptureStderr();
  auto attempt = log_in_with("dave pw 0 client 0");
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(attempt.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_NE(lines.find(std::string("BRELLIX_LOGIN_ABORTED user=dave ip=192.0.2.50 ") + c.stage +
                       " reason=session_registration_failed"),
            std::string::npos)
      << lines;
}

INSTANTIATE_TEST_SUITE_P(Locks, LoginCommandPoisonedTest,
                         ::testing::Values(PoisonedCase{"registry", true, false, "stage=local-user-count"},
                                           PoisonedCase{"admission", false, true, "stage=user-ownership"},
                                           PoisonedCase{"both", true, true, "stage=local-user-count"}),
                         [](const auto& info) { return std::string(info.param.what); });

// A failure after the commit undoes the share session, the channel entry
// and the registration, and refuses with the infrastructure code.
TEST_F(LoginCommandTest, RollbackAtTheChannelEntry) {
  try {
    auto poisoned = channels_.registry->lock();
    throw std::runtime_error("poison the channel registry");
  } catch (const std::runtime_error&) {
  }
  ::testing::internal::CaptureStderr();
  auto attempt = log_in_with("dave pw 0 client 0");
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(attempt.outcome, session_command::login_rejected(session_command::RegisteredLoginRejection::Infrastructure));
  EXPECT_NE(lines.find("BRELLIX_LOGIN_ABORTED user=dave ip=192.0.2.50 stage=channel-membership "
                       "reason=session_registration_failed cause=activate\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"session_registration_failed"});
  EXPECT_EQ(terminals(), 0u);
  EXPECT_FALSE(name_held("dave"));
  EXPECT_EQ(login_services_->releases.load(), 1);
  EXPECT_EQ(login_services_->live_shares->load(), 0);
}

// An acknowledgement that cannot be built (an alias with a line break)
// refuses with the encoding code before anything is registered, and the
// reserved name is free again.
TEST_F(LoginCommandTest, AnAcknowledgementThatCannotBeBuiltRefusesBeforeTheCommit) {
  auto p = pending("dave pw 0 client 0");
  auto outcome = run(login_executor("bad\nalias")->execute_session_command(std::move(p.command))).outcome;
  EXPECT_EQ(outcome, session_command::login_rejected(session_command::RegisteredLoginRejection::Encoding));
  auto reply = p.reply.try_receive();
  ASSERT_TRUE(reply);
  auto* refused = std::get_if<LoginRejected>(&*reply);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->rejection, session_command::RegisteredLoginRejection::Encoding);
  EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"other"});
  EXPECT_EQ(terminals(), 0u);
  EXPECT_EQ(channel_sessions(), 0u);
  EXPECT_FALSE(name_held("dave"));
  EXPECT_TRUE(login_services_->opened_names.empty());
  EXPECT_EQ(log_in_with("dave pw 0 client 0").outcome, CommandOutcome::LoginActivated);
}

// An account store that cannot be read (here the friend list's table is
// gone from under the server) refuses the registered login with the
// server-fault text, not with a silent close.
TEST_F(LoginCommandTest, AnAccountStoreThatCannotBeReadAnswersWithTheServerFaultText) {
  add_account("dave", 1, 4, "davepw12");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "main.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA legacy_alter_table = 1; ALTER TABLE friend_accounts RENAME TO gone_friends",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  ::testing::internal::CaptureStderr();
  auto attempt = log_in_with("dave davepw12 0 client 0");
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(attempt.outcome, session_command::login_rejected(session_command::RegisteredLoginRejection::Infrastructure));
  ASSERT_TRUE(attempt.reply);
  auto* notice = std::get_if<LoginRejectedWithNotice>(&*attempt.reply);
  ASSERT_NE(notice, nullptr) << lines;
  EXPECT_EQ(testing::split_frames({notice->frame}), (Frames{{0, "This server operation is currently unavailable."}}));
  EXPECT_NE(lines.find("reason=account_storage_failed"), std::string::npos) << lines;
  EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"account_storage_failed"});
  EXPECT_EQ(terminals(), 0u);
}

// The last address and time of a login are bookkeeping: a store that
// refuses them (a full disk, here a trigger) costs one event line, and the
// login goes through.
TEST_F(LoginCommandTest, ALoginRecordTheStoreRefusesDoesNotStopTheLogin) {
  add_account("dave", 1, 4, "davepw12");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "main.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_login_record BEFORE UPDATE OF last_ipv4 ON user_link_sync "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ::testing::internal::CaptureStderr();
  auto attempt = log_in_with("dave davepw12 0 client 0");
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(attempt.outcome, CommandOutcome::LoginActivated);
  ASSERT_TRUE(attempt.reply);
  EXPECT_NE(std::get_if<LoginAccepted>(&*attempt.reply), nullptr);
  EXPECT_NE(lines.find("BRELLIX_LOGIN_RECORD_DEGRADED user=dave ip=192.0.2.50 error="), std::string::npos) << lines;
  EXPECT_EQ(lines.find("BRELLIX_LOGIN_ABORTED"), std::string::npos) << lines;
  EXPECT_TRUE(rejected_reasons(0).empty());
  EXPECT_EQ(terminals(), 1u);
  EXPECT_TRUE(name_held("dave"));
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

persistence::NewBan ban_of(std::string name, std::string admin, std::string reason, std::uint8_t id) {
  persistence::NewBan ban;
  ban.id = persistence::Blob(16, id);
  ban.username = std::move(name);
  ban.banned_at_utc = "2020-01-01T00:00:00Z";
  ban.banned_at = 1577836800;
  ban.reason = std::move(reason);
  ban.admin = std::move(admin);
  return ban;
}

std::vector<std::string> notices(testing::TestTerminal& terminal) {
  std::vector<std::string> out;
  for (auto& frame : testing::drain(terminal).frames) {
    if (frame.type == 404) out.push_back(frame.payload);
  }
  return out;
}

// A banned login tells the operators who have not switched its category
// off (bans set by an operator and by a linked server are two categories),
// relays the attempt to the linked servers and counts it on the ban.
TEST_F(LoginCommandTest, BannedLoginTellsTheOperatorsAndCountsTheAttempt) {
  ASSERT_TRUE(persistence::add_ban(*database_, ban_of("evil", "op", "flooding", 1)));
  ASSERT_TRUE(persistence::add_ban(*database_, ban_of("rogue", "SERVER:peer.example", "spam", 2)));
  install_relay();
  auto mod = log_in("mod", registry::kLevelModerator);
  auto quiet = log_in("quiet", registry::kLevelModerator, 0x20);  // operator-set bans off

  auto evil = log_in_with("evil pw 0 client 0");
  EXPECT_EQ(static_cast<int>(evil.outcome), 0);
  EXPECT_EQ(notices(mod), std::vector<std::string>{"Connection from evil!192.0.2.50: evil!* is banned: flooding"});
  EXPECT_TRUE(notices(quiet).empty());
  auto rogue = log_in_with("rogue pw 0 client 0");
  EXPECT_EQ(static_cast<int>(rogue.outcome), 0);
  EXPECT_EQ(notices(mod).size(), 1u);
  EXPECT_EQ(notices(quiet), std::vector<std::string>{"Connection from rogue!192.0.2.50: rogue!* is banned: spam"});

  const auto broadcasts = relay_->seen();
  ASSERT_EQ(broadcasts.size(), 2u);
  EXPECT_EQ(broadcasts[0], (testing::RecordingRelay::Broadcast{8030, "srv", "evil 192.0.2.50"}));
  auto stored = persistence::find_ban_by_mask(*database_, "evil");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->tries, 1);
  EXPECT_EQ(rejected_reasons(2), (std::vector<std::string>{"banned", "banned"}));
}

// A login from an address that a reflect-ban rule covers bans the address:
// the ban is stored for a week, told to the operators, handed to the linked
// servers, and refuses this login as it will the next ones.
TEST_F(LoginCommandTest, AReflectBanRuleBansTheAddressAtLogin) {
  access_rules_ = database_;
  ASSERT_TRUE(persistence::insert_access_rule(persistence::AccessRuleStore{database_}, "198.51.100.0/24",
                                              persistence::AccessRuleAction::ReflectBan, true));
  install_relay();
  auto mod = log_in("mod", registry::kLevelModerator);

  auto first = log_in_with("dave pw 0 client 0", "198.51.100.7");
  EXPECT_NE(first.outcome, CommandOutcome::LoginActivated);
  EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"banned"});
  auto ban = persistence::find_ban_by_mask(*database_, "*!198.51.100.7");
  ASSERT_TRUE(ban && *ban);
  EXPECT_EQ((*ban)->reason, "access restriction rule");
  EXPECT_EQ((*ban)->expires_at - (*ban)->banned_at, 604800);
  auto told = notices(mod);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), "<server srv> banned *!198.51.100.7 for 7d 0h 0m 0s: access restriction rule");
  std::vector<testing::RecordingRelay::Broadcast> relayed;
  (void)brellix::testing::wait_until(
      [&] {
        for (auto& sent : relay_->seen()) {
          if (sent.type == 8022) relayed.push_back(sent);
        }
        return !relayed.empty();
      },
      std::chrono::seconds(1), std::chrono::milliseconds(2));
  EXPECT_EQ(relayed, (std::vector<testing::RecordingRelay::Broadcast>{
                         {8022, "", "*!198.51.100.7 srv 604800 \"access restriction rule\" 0"}}));

  // Outside the rule's network nothing is banned.
  EXPECT_EQ(log_in_with("erin pw 0 client 0", "192.0.2.50").outcome, CommandOutcome::LoginActivated);
  auto other = persistence::find_ban_by_mask(*database_, "*!192.0.2.50");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

// An expired ban refuses nobody, whether or not it is still stored; the
// login path purges expired bans once, then not again within the minute,
// and tells the operators of each ban it removed.
TEST_F(LoginCommandTest, AnExpiredBanNeverRefusesAndThePurgeRunsAtMostOnceAMinute) {
  auto expired = [](std::string name, std::uint8_t id) {
    auto ban = ban_of(std::move(name), "op", "flooding", id);
    ban.expires_at_utc = "2020-01-02T00:00:00Z";
    ban.expires_at = 1577923200;
    return ban;
  };
  auto mod = log_in("mod", registry::kLevelModerator);
  ASSERT_TRUE(persistence::add_ban(*database_, expired("early", 1)));
  EXPECT_EQ(log_in_with("early pw 0 client 0").outcome, CommandOutcome::LoginActivated);
  auto purged = persistence::find_ban_by_mask(*database_, "early");
  ASSERT_TRUE(purged);
  EXPECT_FALSE(*purged);  // the first login purged it
  const auto told = notices(mod);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told.front().starts_with("srv removed ban on early!* (flooding): expired after ")) << told.front();

  ASSERT_TRUE(persistence::add_ban(*database_, expired("late", 2)));
  EXPECT_EQ(log_in_with("late pw 0 client 0").outcome, CommandOutcome::LoginActivated);
  auto kept = persistence::find_ban_by_mask(*database_, "late");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);  // not purged again within the minute, and still no refusal
}

// With the access rules in the main database, as the server has them, an
// unregistered login's ban comes from the read that took the account and the
// rules, not from a read of its own: a ban still refuses, one expired but
// still stored does not, and a ban added just before a login is seen by it.
TEST_F(LoginCommandTest, BansReadWithTheAccountAndRulesStillRefuseUntilTheyExpire) {
  access_rules_ = database_;
  // The first login runs the minute's purge, so the expired ban below stays stored.
  ASSERT_EQ(log_in_with("first pw 0 client 0").outcome, CommandOutcome::LoginActivated);
  auto expired = ban_of("stale", "op", "flooding", 1);
  expired.expires_at_utc = "2020-01-02T00:00:00Z";
  expired.expires_at = 1577923200;
  ASSERT_TRUE(persistence::add_ban(*database_, expired));
  ASSERT_TRUE(persistence::add_ban(*database_, ban_of("evil", "op", "flooding", 2)));
  struct Case {
    const char* payload;
    bool refused;
  };
  const Case cases[] = {{"stale pw 0 client 0", false}, {"evil pw 0 client 0", true}, {"evilish pw 0 client 0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto attempt = log_in_with(c.payload);
    if (c.refused) {
      EXPECT_NE(attempt.outcome, CommandOutcome::LoginActivated);
      EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"banned"});
    } else {
      EXPECT_EQ(attempt.outcome, CommandOutcome::LoginActivated);
    }
  }
  auto stored = persistence::find_ban_by_mask(*database_, "stale");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
}

}  // namespace
}  // namespace brellix::features
