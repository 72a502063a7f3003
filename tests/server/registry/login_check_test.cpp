#include "registry/login_check.h"

#include <gtest/gtest.h>

#include "persistence/accounts/tolvane_cryptid.h"
#include "persistence/migrations.h"
#include "registry/login_reads.h"
#include "server/registry/audit_records.h"
#include "support/password_hash.h"
#include "testkit/peer_addresses.h"
#include "testkit/temp_dir.h"

namespace brellix::registry {
namespace {

using namespace login_outcome;

struct FakeLoginStore : LoginStore {
  std::optional<StoredAccount> account;
  bool friend_account = false;
  bool enabled = true;
  std::optional<BanRow> ban;
  ReissueAnswer reissue = ReissueAnswer::NonePending;
  LoginPasswordAnswer password = LoginPasswordAnswer::Verified;
  std::string failing;  // the call that fails
  std::vector<std::string> calls;

  template <typename T>
  StoreResult<T> answer(const char* call, T value) {
    calls.emplace_back(call);
    if (failing == call) return std::unexpected(StoreFailure{"database is locked"});
    return value;
  }
  StoreResult<std::optional<StoredAccount>> find_registered_user_by_key(std::string_view) override {
    return answer("account", account);
  }
  StoreResult<bool> is_friend_account(const AccountId&) override { return answer("friend", friend_account); }
  StoreResult<bool> is_account_enabled(const AccountId&) override { return answer("enabled", enabled); }
  StoreResult<std::optional<BanRow>> find_matching_ban(std::string_view, std::string_view, std::uint64_t) override {
    return answer("ban", ban);
  }
  StoreResult<ReissueAnswer> complete_password_reissue(const AccountId&, std::string_view, std::int64_t) override {
    return answer("reissue", reissue);
  }
  StoreResult<LoginPasswordAnswer> verify_login_password(const AccountId&, std::string_view) override {
    return answer("password", password);
  }
};

// The same answers through the combined account-and-ban read the main store
// offers: the ban is read with the account, whether or not the check gets
// to it.
struct CombinedFakeLoginStore : FakeLoginStore, CombinedLoginReads {
  StoreResult<AccountAndBan> find_account_and_ban(std::string_view key, std::string_view username,
                                                  std::string_view address, std::uint64_t now) override {
    auto found = find_registered_user_by_key(key);
    if (!found) return std::unexpected(found.error());
    return AccountAndBan{std::move(*found), find_matching_ban(username, address, now)};
  }
};

std::shared_ptr<FakeLoginStore> store_of(bool combined) {
  if (combined) return std::make_shared<CombinedFakeLoginStore>();
  return std::make_shared<FakeLoginStore>();
}

StoredAccount account_at(UserLevel level) {
  StoredAccount account;
  account.id[0] = 1;
  account.username = "Alice";
  account.level = level;
  return account;
}

LoginCheckRequest request_for(std::shared_ptr<FakeLoginStore> store) {
  LoginCheckRequest request;
  request.database = std::move(store);
  request.username = "Alice";
  request.username_key = "alice";
  request.client_description = "client 1.0";
  request.peer_address = PeerAddress::v4(192, 0, 2, 5);
  request.display_address = "192.0.2.5";
  request.password = make_secret("secret");
  request.recent_addresses = std::make_shared<RecentClientAddresses>();
  request.login_time = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  return request;
}

std::size_t kind(const LoginCheckOutcome& outcome) { return outcome.index(); }

constexpr std::size_t kStorageFailed = 0, kRegisteredAccepted = 1, kUnregisteredAccepted = 2,
                      kUnregisteredRejected = 3, kBanned = 4, kPresetRejected = 5, kSameAddress = 6, kRate = 7,
                      kReconnect = 8, kCommonPassword = 9, kAccessDenied = 11, kAccountRejected = 12;

// What the request and the store say, and the outcome the check must reach.
struct Case {
  const char* name;
  std::optional<UserLevel> level;  // none: unregistered name
  bool friend_account = false;
  bool deny_always = false, deny_bad_auth = false, recent = false, rate = false, preset = false, banned = false;
  bool disabled = false, same_address = false, unregistered_allowed = true;
  LoginPasswordAnswer password = LoginPasswordAnswer::Verified;
  std::size_t expected;
};

TEST(LoginCheck, TheOrderOfChecksForOrdinaryPrivilegedAndUnregisteredNames) {
  constexpr std::optional<UserLevel> kUnregistered;
  const Case cases[] = {
      {.name = "denied banned user", .level = kLevelUser, .deny_always = true, .banned = true, .expected = kAccessDenied},
      {.name = "user reconnecting", .level = kLevelUser, .recent = true, .rate = true, .expected = kReconnect},
      {.name = "user rate limited", .level = kLevelUser, .rate = true, .preset = true, .expected = kRate},
      {.name = "user preset", .level = kLevelUser, .preset = true, .banned = true, .expected = kPresetRejected},
      {.name = "user disabled and banned", .level = kLevelUser, .banned = true, .disabled = true,
       .expected = kAccountRejected},
      {.name = "user banned", .level = kLevelUser, .banned = true, .same_address = true, .expected = kBanned},
      {.name = "user same address", .level = kLevelUser, .same_address = true, .expected = kSameAddress},
      {.name = "user verified", .level = kLevelUser, .expected = kRegisteredAccepted},
      {.name = "user wrong password", .level = kLevelUser, .password = LoginPasswordAnswer::Mismatch,
       .expected = kAccountRejected},
      {.name = "user wrong password from deny-bad-auth", .level = kLevelUser, .deny_bad_auth = true,
       .password = LoginPasswordAnswer::Mismatch, .expected = kAccessDenied},
      {.name = "moderator banned reconnecting preset", .level = kLevelModerator, .recent = true, .preset = true,
       .banned = true, .expected = kRegisteredAccepted},
      {.name = "friend banned", .level = kLevelUser, .friend_account = true, .banned = true,
       .expected = kRegisteredAccepted},
      {.name = "moderator rate limited", .level = kLevelModerator, .rate = true, .expected = kRate},
      {.name = "moderator disabled", .level = kLevelModerator, .disabled = true, .expected = kAccountRejected},
      {.name = "moderator same address", .level = kLevelModerator, .same_address = true, .expected = kSameAddress},
      {.name = "denied unregistered", .level = kUnregistered, .deny_always = true, .expected = kAccessDenied},
      {.name = "unregistered reconnecting", .level = kUnregistered, .recent = true, .rate = true,
       .expected = kReconnect},
      {.name = "unregistered rate", .level = kUnregistered, .rate = true, .preset = true, .expected = kRate},
      {.name = "unregistered preset", .level = kUnregistered, .preset = true, .banned = true,
       .expected = kPresetRejected},
      {.name = "unregistered banned", .level = kUnregistered, .deny_bad_auth = true, .banned = true,
       .expected = kBanned},
      {.name = "unregistered deny-bad-auth before registered-only", .level = kUnregistered, .deny_bad_auth = true,
       .unregistered_allowed = false, .expected = kAccessDenied},
      {.name = "registered only", .level = kUnregistered, .same_address = true, .unregistered_allowed = false,
       .expected = kUnregisteredRejected},
      {.name = "unregistered same address", .level = kUnregistered, .same_address = true, .expected = kSameAddress},
      {.name = "unregistered accepted", .level = kUnregistered, .expected = kUnregisteredAccepted},
  };
  for (const bool combined : {false, true}) {
    for (const auto& c : cases) {
      auto store = store_of(combined);
      if (c.level) store->account = account_at(*c.level);
      store->friend_account = c.friend_account;
      store->enabled = !c.disabled;
      if (c.banned) {
        BanRow ban;
        ban.user_pattern = "alice";
        ban.address_pattern = "*";
        store->ban = ban;
      }
      store->password = c.password;
      auto request = request_for(store);
      request.deny_always = c.deny_always;
      request.deny_bad_authentication = c.deny_bad_auth;
      request.reconnect_check = true;
      if (c.recent) request.recent_addresses->remember(request.peer_address, 1'700'000'000);
      request.login_rate_limited = c.rate;
      if (c.preset) request.preset_rejection = PresetRejection{"a", "b", "c"};
      request.same_address_limit = c.same_address;
      request.unregistered_allowed = c.unregistered_allowed;
      EXPECT_EQ(kind(run_login_check(std::move(request))), c.expected)
          << c.name << (combined ? " (combined read)" : "");
    }
  }
}

TEST(LoginCheck, EveryFailedStoreCallEndsTheCheckAsStorageFailed) {
  for (const char* call : {"account", "friend", "enabled", "ban", "reissue", "password"}) {
    auto store = std::make_shared<FakeLoginStore>();
    store->account = account_at(kLevelUser);
    store->failing = call;
    EXPECT_EQ(kind(run_login_check(request_for(store))), kStorageFailed) << call;
    EXPECT_EQ(store->calls.back(), call);
  }
  // Read together, a failed ban read fails the check only where the ban is
  // consulted; a failed account read fails it at once.
  for (const char* call : {"account", "ban"}) {
    auto store = store_of(true);
    store->account = account_at(kLevelUser);
    store->failing = call;
    EXPECT_EQ(kind(run_login_check(request_for(store))), kStorageFailed) << call;
  }
  for (const bool registered : {false, true}) {
    auto store = store_of(true);
    if (registered) store->account = account_at(kLevelModerator);
    store->failing = "ban";
    auto request = request_for(store);
    request.reconnect_check = true;
    request.recent_addresses->remember(request.peer_address, 1'700'000'000);
    // Unregistered: refused as reconnecting before the ban; a moderator is
    // never checked against bans.
    EXPECT_EQ(kind(run_login_check(std::move(request))), registered ? kRegisteredAccepted : kReconnect);
  }
}

TEST(LoginCheck, AcceptedPasswordStatesAndTheCompatibilityLogin) {
  auto store = std::make_shared<FakeLoginStore>();
  store->account = account_at(kLevelUser);
  store->password = LoginPasswordAnswer::Unset;
  auto unset = run_login_check(request_for(store));
  ASSERT_EQ(kind(unset), kRegisteredAccepted);
  EXPECT_EQ(std::get<RegisteredAccepted>(unset).password_state, PasswordState::Unset);

  // A password that is not the account's own passes as the cryptid of the
  // stored name while the imported server's compatibility is switched on.
  brellix::testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  ASSERT_TRUE(persistence::write_tolvane_compat_settings(*database, true, "old-key", "admin"));
  const std::string cryptid = *persistence::compute_tolvane_cryptid("Alice", "old-key");
  auto compatibility = std::make_shared<CompatibilityLogin>(*database);
  store->password = LoginPasswordAnswer::Mismatch;
  auto request = request_for(store);
  request.compatibility_login = compatibility;
  request.password = make_secret(cryptid);
  auto compat = run_login_check(std::move(request));
  ASSERT_EQ(kind(compat), kRegisteredAccepted);
  EXPECT_EQ(std::get<RegisteredAccepted>(compat).password_state, PasswordState::CompatAccepted);
  EXPECT_EQ(std::get<RegisteredAccepted>(compat).stored_username, "Alice");

  request = request_for(store);
  request.compatibility_login = compatibility;
  request.password = make_secret("not-the-cryptid");
  EXPECT_EQ(kind(run_login_check(std::move(request))), kAccountRejected);
}

TEST(LoginCheck, AReissueIsAuditedOnlyWhenConsumedOrExpired) {
  struct Case {
    ReissueAnswer answer;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {ReissueAnswer::NonePending, {}},
      {ReissueAnswer::NotTemporary, {}},
      {ReissueAnswer::Expired, {"Alice authentication.password.reissue.consumed Alice rejected"}},
      {ReissueAnswer::Consumed, {"Alice authentication.password.reissue.consumed Alice success"}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeLoginStore>();
    store->account = account_at(kLevelUser);
    store->reissue = c.answer;
    testing::AuditLog audit;
    auto request = request_for(store);
    request.operation_log = audit.sink;
    EXPECT_EQ(kind(run_login_check(std::move(request))), kRegisteredAccepted);
    EXPECT_EQ(audit.records(), c.records);
  }
}

TEST(LoginCheck, TheCommonPasswordGuardsUnregisteredLogins) {
  auto hash = support::hash_password("letmein", {.memory_kib = 64, .iterations = 1});
  ASSERT_TRUE(hash.has_value());
  auto store = std::make_shared<FakeLoginStore>();
  auto request = request_for(store);
  request.common_password_hash = *hash;
  request.password = make_secret("wrong");
  EXPECT_EQ(kind(run_login_check(std::move(request))), kCommonPassword);
  request = request_for(store);
  request.common_password_hash = *hash;
  request.password = make_secret("letmein");
  EXPECT_EQ(kind(run_login_check(std::move(request))), kUnregisteredAccepted);
  request = request_for(store);
  request.common_password_hash = "not a hash";
  EXPECT_EQ(kind(run_login_check(std::move(request))), kStorageFailed);
}

TEST(LoginCheck, TheRejectionNoticeCarriesTheClientsFields) {
  auto store = std::make_shared<FakeLoginStore>();
  auto request = request_for(store);
  request.unregistered_allowed = false;
  request.client_software = "nap 1.5";
  request.origin_server = "hub.example";
  request.carried = {1, 2, 3, 4};
  auto outcome = run_login_check(std::move(request));
  ASSERT_EQ(kind(outcome), kUnregisteredRejected);
  auto& rejected = std::get<UnregisteredRejected>(outcome);
  EXPECT_EQ(rejected.username, "Alice");
  EXPECT_EQ(rejected.client_software, "nap 1.5");
  EXPECT_EQ(rejected.origin_server, "hub.example");
  EXPECT_EQ(rejected.client_address, "192.0.2.5");
  EXPECT_EQ(rejected.carried.word_b, 2u);
}

TEST(DerivedTerminalState, OnlyCategoryBitsReachTheSession) {
  // Bits 0 (muzzle), 3 (cloak), 19, 30, 31 and 40 are account state.
  const std::uint64_t stored = 0x1 | 0x8 | 0x80000 | 0x40000000 | 0x80000000 | (1ULL << 40) | kModeKill | kModeWhois;
  auto user = derive_terminal_state(stored, false, kLevelUser);
  EXPECT_EQ(user.user_mode, kModeKill | kModeWhois);
  EXPECT_TRUE(user.muzzled);
  EXPECT_FALSE(user.cloaked);
  EXPECT_TRUE(user.mode_kill);
  EXPECT_TRUE(user.mode_whois);
  EXPECT_FALSE(user.mode_wallop);

  auto moderator = derive_terminal_state(stored, true, kLevelModerator);
  EXPECT_EQ(moderator.user_mode, kModeKill | kModeWhois | kModeWallop);
  EXPECT_FALSE(moderator.muzzled);
  EXPECT_TRUE(moderator.cloaked);
  EXPECT_TRUE(moderator.mode_wallop);
}

TEST(RecentClientAddresses, WindowsOfThreeMinutesOnTheGridAndMappedAddresses) {
  RecentClientAddresses list;
  auto address = PeerAddress::v4(198, 51, 100, 7);
  const std::uint64_t start = 1'700'000'000 - 1'700'000'000 % 180;
  list.remember(address, start + 10);
  EXPECT_TRUE(is_recent_client_address(list, *brellix::testing::registry_address("::ffff:198.51.100.7"), true, start + 179));
  EXPECT_FALSE(is_recent_client_address(list, address, false, start + 20));
  EXPECT_FALSE(is_recent_client_address(list, address, true, start + 180));
}

// The listing answers the current window only, in the order first seen,
// each address once and a mapped one as its IPv4 address.
TEST(RecentClientAddresses, ListingShowsTheCurrentWindow) {
  RecentClientAddresses list;
  const std::uint64_t start = 1'700'000'000 - 1'700'000'000 % 180;
  EXPECT_TRUE(list.list(start).empty());
  list.remember(PeerAddress::v4(198, 51, 100, 7), start + 1);
  list.remember(*brellix::testing::registry_address("2001:db8::1"), start + 2);
  list.remember(*brellix::testing::registry_address("::ffff:198.51.100.7"), start + 3);
  EXPECT_EQ(list.list(start + 179),
            (std::vector<PeerAddress>{PeerAddress::v4(198, 51, 100, 7), *brellix::testing::registry_address("2001:db8::1")}));
  EXPECT_TRUE(list.list(start + 180).empty());
}

}  // namespace
}  // namespace brellix::registry
