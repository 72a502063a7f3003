#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "persistence/accounts/activity.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/friends.h"
#include "persistence/accounts/recovery.h"
#include "persistence/accounts/registration.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/migrations.h"
#include "registry/login_auth.h"
#include "server/registry/audit_records.h"
#include "runtime/semaphore.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::registry {
namespace {

using runtime::Awaitable;

// A mail transport that answers a set outcome and keeps what it was asked
// to send. Called on the blocking pool, one reissue at a time here.
struct FakeMail final : persistence::MailSender {
  persistence::MailOutcome send_temporary_password(std::string_view address, std::string_view username,
                                                   std::string_view temporary_password) override {
    sent.push_back(fmt::format("{} {}", address, username));
    last_password = temporary_password;
    return outcome;
  }
  persistence::MailOutcome outcome = persistence::MailOutcome::Sent;
  std::vector<std::string> sent;
  std::string last_password;
};

struct Fixture {
  Fixture() {
    auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
    EXPECT_TRUE(database);
    main = std::make_shared<const persistence::MainDatabase>(std::move(*database));
    auth = make_auth(nullptr);
  }

  // An authentication over the fixture's database and audit log, mailing
  // reissued passwords through `mail` (none: no mail can be sent).
  std::shared_ptr<LoginAuth> make_auth(std::shared_ptr<persistence::MailSender> mail) {
    return LoginAuth::create({.store = nullptr,
                              .pool = &scheduler.blocking_pool(),
                              .processors = 4,
                              .store_gate_permits = 2,
                              .operation_log = audit.sink,
                              .database = main,
                              .recovery_mail = std::move(mail)})
        .value();
  }

  template <typename T>
  T run(Awaitable<T> task) {
    auto result = scheduler.block_on(std::move(task));
    EXPECT_TRUE(result.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  AccountId add(std::string name, std::int64_t level, std::string password) {
    persistence::AccountRegistration request;
    request.username = std::move(name);
    request.level = level;
    request.password = std::move(password);
    request.new_id = persistence::new_account_id().value();
    request.created_by = "test";
    request.last_set_by = "test";
    auto stored = persistence::register_account(*main, request);
    EXPECT_TRUE(stored && stored->size() == AccountId{}.size());
    AccountId id{};
    if (stored && stored->size() == id.size()) std::copy(stored->begin(), stored->end(), id.begin());
    return id;
  }

  brellix::testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 2, .blocking = {}}};
  testing::AuditLog audit;
  std::shared_ptr<const persistence::MainDatabase> main;
  std::shared_ptr<LoginAuth> auth;
};

// Client-software logins are counted without waiting: the counts gathered
// are stored together, the first form of a name kept; counts not stored yet
// are stored when the service ends, and a listing shows every count made.
TEST(AccountOperations, ClientSoftwareLoginsAreStoredTogether) {
  brellix::testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  auto main = std::make_shared<const persistence::MainDatabase>(std::move(*database));
  auto stored = [&] { return persistence::list_client_software_stats(*main).value(); };
  using Rows = std::vector<std::pair<std::string, std::uint64_t>>;
  {
    // Without a pool to store them on, the counts wait for the end.
    auto auth =
        LoginAuth::create({.store = nullptr, .pool = nullptr, .processors = 2, .store_gate_permits = 1, .database = main})
            .value();
    for (const char* software : {"Nap 1.0", "lopster", "nap 1.0", "Nap 1.0"}) auth->count_client_software_login(software);
    EXPECT_EQ(stored(), Rows{});
  }
  EXPECT_EQ(stored(), (Rows{{"lopster", 1}, {"Nap 1.0", 3}}));

  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 1, .blocking = {}}};
  auto auth = LoginAuth::create({.store = nullptr, .pool = &scheduler.blocking_pool(), .processors = 2,
                                 .store_gate_permits = 1, .database = main})
                  .value();
  auth->count_client_software_login("WinMX 3.31");
  auth->count_client_software_login("lopster");
  auto listed = scheduler.block_on(auth->list_client_software_stats());
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(**listed, (Rows{{"WinMX 3.31", 1}, {"lopster", 2}, {"Nap 1.0", 3}}));
  // A count with no listing after it reaches the table on its own.
  auth->count_client_software_login("WinMX 3.31");
  (void)brellix::testing::wait_until([&] { return stored().front().first == "lopster"; }, std::chrono::seconds(1),
                                     std::chrono::milliseconds(2));
  EXPECT_EQ(stored(), (Rows{{"lopster", 2}, {"WinMX 3.31", 2}, {"Nap 1.0", 3}}));
}

TEST(AccountOperations, PlainOperationsReadAndWriteTheMainDatabase) {
  Fixture f;
  auto alice = f.add("Alice", 1, "pw-alice");
  f.add("Console", 5, "pw-console");
  EXPECT_EQ(f.run(f.auth->count_registered_accounts()).value(), 1u);
  f.auth->count_client_software_login("Client 1.0");
  f.auth->count_client_software_login("Client 1.0");
  auto stats = f.run(f.auth->list_client_software_stats()).value();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].second, 2u);

  EXPECT_TRUE(f.run(f.auth->record_account_last_address(alice, 1000, PeerAddress::v4(192, 0, 2, 9))));
  auto seen = persistence::find_offline_user_record(*f.main, name_key("ALICE")).value();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_seen, 1000);

  EXPECT_TRUE(f.run(f.auth->store_account_state_bits(alice, 0, true)));

  persistence::NewBan ban;
  ban.id.assign(16, 0x11);
  ban.username = "evil";
  ban.banned_at_utc = "2024-01-01T00:00:00Z";
  ban.banned_at = 1;
  ban.reason = "flooding";
  ban.admin = "op";
  ASSERT_TRUE(persistence::add_ban(*f.main, ban));
  std::array<std::uint8_t, 16> ban_id{};
  ban_id.fill(0x11);
  EXPECT_TRUE(f.run(f.auth->record_ban_sync_attempt(ban_id, "evil", "192.0.2.50", 500)));
  auto stored = persistence::find_ban_by_mask(*f.main, "evil!*").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tries, 1);
  EXPECT_EQ(f.run(f.auth->record_ban_sync_attempt(ban_id, "evil", "192.0.2.50", -1)).error(), LoginAuthError::Storage);
  ASSERT_TRUE(persistence::unregister_account(*f.main, alice));
  EXPECT_EQ(f.run(f.auth->count_registered_accounts()).value(), 0u);
}

TEST(AccountOperations, WithoutADatabaseEveryOperationIsAStorageFailure) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 1, .blocking = {}}};
  auto auth = LoginAuth::create({.store = nullptr, .pool = &scheduler.blocking_pool(), .processors = 1,
                                 .store_gate_permits = 1})
                  .value();
  EXPECT_EQ(scheduler.block_on(auth->count_registered_accounts())->error(), LoginAuthError::Storage);
  EXPECT_EQ(scheduler.block_on(auth->change_account_password(AccountId{}, make_secret("x"), "x"))->error(),
            PasswordChangeError::Unavailable);
}

TEST(AccountOperations, PasswordChangesMapTheStoreRefusals) {
  Fixture f;
  auto bob = f.add("bob", 1, "old-pw");
  EXPECT_EQ(f.run(f.auth->change_account_password(AccountId{7}, make_secret("new-pw"), "bob")).error(),
            PasswordChangeError::AccountNotFound);
  EXPECT_EQ(f.run(f.auth->change_account_password(bob, make_secret("bad\npw"), "bob")).error(),
            PasswordChangeError::InvalidPassword);
  EXPECT_TRUE(f.run(f.auth->change_account_password(bob, make_secret("new-pw"), "bob")));
  EXPECT_EQ(persistence::verify_login_password(*f.main, bob, "new-pw").value(), persistence::LoginPasswordCheck::Match);
  EXPECT_EQ(f.auth->password_gate().available_permits(), f.auth->password_gate_size());
}

// A reissue answers the account store's outcome in its order, mails only
// an account with an address that the requester may act on, keeps the
// temporary password pending only once the mail went out, and records each
// attempt; without a mail transport it answers 4 and records nothing.
TEST(AccountOperations, ReissueMailAnswersTheStoresOutcomeAndRecordsIt) {
  Fixture f;
  EXPECT_EQ(f.run(f.auth->send_password_reissue_mail({"alice", "op", 3, true, 100})).value(), 4);
  EXPECT_TRUE(f.audit.records().empty());

  const AccountId alice = f.add("Alice", 1, "alice-pw");
  f.add("Wren", 1, "wren-pw");
  const AccountId boss = f.add("Boss", 4, "boss-pw");
  ASSERT_TRUE(persistence::store_recovery_email(*f.main, alice, "a@example.org", "test"));
  ASSERT_TRUE(persistence::store_recovery_email(*f.main, boss, "b@example.org", "test"));
  auto mail = std::make_shared<FakeMail>();
  auto mailing = f.make_auth(mail);
  struct Case {
    std::string_view target;
    persistence::MailOutcome transport;
    std::uint8_t expected;
    bool mailed;
  };
  constexpr Case kCases[] = {
      {"nobody", persistence::MailOutcome::Sent, 1, false},             // no such registered account
      {"boss", persistence::MailOutcome::Sent, 2, false},               // ranks above the requester
      {"wren", persistence::MailOutcome::Sent, 3, false},               // no recovery address
      {"alice", persistence::MailOutcome::Unconfigured, 4, true},       // mail settings unusable
      {"alice", persistence::MailOutcome::SendFailed, 5, true},         // not sent
      {"alice", persistence::MailOutcome::Sent, 0, true},               // sent and stored
  };
  std::vector<std::string> records;
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.target, c.expected));
    mail->outcome = c.transport;
    mail->sent.clear();
    const PasswordReissueRequest request{std::string(c.target), "op", 3, true, 1'767'225'600};
    EXPECT_EQ(f.run(mailing->send_password_reissue_mail(request)).value(), c.expected);
    EXPECT_EQ(mail->sent, c.mailed ? std::vector<std::string>{"a@example.org Alice"} : std::vector<std::string>{});
    if (c.mailed && c.expected != 0) {
      // A mail that did not go out leaves nothing pending.
      EXPECT_EQ(persistence::complete_password_reissue(*f.main, alice, mail->last_password, request.now).value(),
                persistence::ReissueCompletion::NoPending);
    }
    records.push_back(fmt::format("op admin.password.reissue.mailed {} {}", c.target,
                                  c.expected == 0 ? "success" : "failure"));
  }
  EXPECT_EQ(f.audit.records(), records);
  // The mail that went out left its temporary password pending.
  EXPECT_EQ(persistence::complete_password_reissue(*f.main, alice, mail->last_password, 1'767'225'600).value(),
            persistence::ReissueCompletion::Completed);
  EXPECT_EQ(mailing->password_gate().available_permits(), mailing->password_gate_size());
}

}  // namespace
}  // namespace brellix::registry
