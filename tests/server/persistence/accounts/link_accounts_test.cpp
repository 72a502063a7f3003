// One account received from a linked server (every outcome of the version
// stamp comparison), link credential matching, and the administration's
// password set and clear.
#include "persistence/accounts/link_accounts.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/registered_accounts.h"

namespace brellix::persistence {
namespace {

using testing::account_id;
using testing::blob_of;

class LinkAccounts : public testing::AccountDatabaseTest {
 protected:
  static LinkedUserRecord received(std::string_view name, std::string_view password, std::int64_t last_seen,
                                   std::int64_t level = 2) {
    LinkedUserRecord r;
    r.level = level;
    r.username = name;
    r.password = slavanap_encode_password(password);
    r.downloads = 5;
    r.uploads = 6;
    r.last_ipv4 = 16777343;
    r.last_seen = last_seen;
    r.password_encoded = true;
    return r;
  }
  LinkRegistrationOutcome apply(LinkedUserRecord r, bool force = false) {
    auto outcome = register_link_synced_account(database_, std::move(r), force);
    EXPECT_TRUE(outcome) << (outcome ? "" : describe(outcome.error()));
    return outcome.value_or(LinkRegistrationOutcome{});
  }
  LoginPasswordCheck login(const Blob& id, std::string_view password) {
    return verify_login_password(database_, id, password).value_or(LoginPasswordCheck::Mismatch);
  }
  struct Flags {
    bool record, exists, agrees, current, replaced;
    bool operator==(const Flags&) const = default;
  };
  static Flags flags(const LinkRegistrationOutcome& o) {
    return {o.record.has_value(), o.account_exists, o.credential_agrees, o.peer_current, o.credential_replaced};
  }
};

TEST_F(LinkAccounts, PlainUsersAreCreatedOnlyWhenForced) {
  EXPECT_EQ(flags(apply(received("Plain", "pw", 100, 1))), (Flags{false, false, true, true, false}));
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 0);
  for (std::int64_t level : {0, 2}) {
    const std::string name = "User" + std::to_string(level);
    auto created = apply(received(name, "pw", 100, level));
    EXPECT_EQ(flags(created), (Flags{false, true, true, true, false}));
    EXPECT_EQ(login(Blob(created.user_id.begin(), created.user_id.end()), "pw"), LoginPasswordCheck::Match);
  }
  auto muzzled = received("Muzzled", "pw", 100, 1);
  muzzled.state_bits = 1;
  EXPECT_TRUE(apply(muzzled).account_exists);
  EXPECT_TRUE(apply(received("Forced", "pw", 100, 1), /*force=*/true).account_exists);
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 4);
  EXPECT_EQ(text_of("SELECT created_by || '|' || created_at FROM users WHERE username = 'Forced'"), "|0");
  EXPECT_EQ(int_of("SELECT count(*) FROM point_accounts"), 4);
}

TEST_F(LinkAccounts, VersionStampDecides) {
  const Blob id = register_user("Alice", slavanap_encode_password("pw"), 1, /*encoded=*/true);
  exec("UPDATE user_link_sync SET last_seen = 500, downloads = 9");

  // Older than the stored record: nothing written, the stored one comes back.
  auto older = apply(received("alice", "other", 400));
  EXPECT_EQ(flags(older), (Flags{true, true, false, false, false}));
  EXPECT_EQ(older.record->password, slavanap_encode_password("pw"));
  EXPECT_EQ(older.record->downloads, 9);
  EXPECT_EQ(older.record->last_seen, 500);
  EXPECT_TRUE(older.record->password_encoded);

  // Equal stamps: nothing written, agreement reported.
  EXPECT_EQ(flags(apply(received("alice", "other", 500))), (Flags{false, true, false, false, false}));
  EXPECT_EQ(flags(apply(received("alice", "pw", 500))), (Flags{false, true, true, true, false}));
  EXPECT_EQ(int_of("SELECT downloads FROM user_link_sync"), 9);

  // Newer with the same credential: values taken over, hash kept.
  const auto hash = text_of("SELECT password_hash FROM users");
  EXPECT_EQ(flags(apply(received("ALICE", "pw", 600, 3))), (Flags{false, true, true, true, false}));
  EXPECT_EQ(text_of("SELECT username || level || password_hash FROM users"), "ALICE3" + hash);
  EXPECT_EQ(
      text_of("SELECT downloads || '|' || created || '|' || created_by || '|' || last_set_by FROM user_link_sync"),
      "5|0||");

  // Newer with another credential: replaced and handed back.
  auto replaced = apply(received("alice", "new", 700));
  EXPECT_EQ(flags(replaced), (Flags{true, true, false, true, true}));
  EXPECT_EQ(replaced.record->password, slavanap_encode_password("new"));
  EXPECT_EQ(login(id, "new"), LoginPasswordCheck::Match);
  EXPECT_EQ(login(id, "pw"), LoginPasswordCheck::Mismatch);
}

TEST_F(LinkAccounts, HugeStampIsClampedSoLocalChangesStayIntegers) {
  auto created = apply(received("Bob", "pw", std::numeric_limits<std::int64_t>::max()));
  ASSERT_TRUE(created.account_exists);
  const Blob id(created.user_id.begin(), created.user_id.end());
  EXPECT_EQ(int_of("SELECT last_seen FROM user_link_sync"), kMaxLinkLastSeen);
  ASSERT_TRUE(set_account_password(database_, id, "next", "admin"));
  ASSERT_TRUE(set_account_password(database_, id, "again", "admin"));
  EXPECT_EQ(text_of("SELECT typeof(last_seen) FROM user_link_sync"), "integer");
  EXPECT_EQ(int_of("SELECT last_seen FROM user_link_sync"), kMaxLinkLastSeen + 2);
  auto found = find_registered_user_by_key(database_, "bob");
  ASSERT_TRUE(found && found->has_value());

  // A registration that carries a huge stamp is bounded the same way.
  auto carol = request("Carol", "pw", 3);
  carol.last_seen = std::numeric_limits<std::int64_t>::max();
  auto written = register_account(database_, carol);
  ASSERT_TRUE(written);
  ASSERT_TRUE(set_account_password(database_, *written, "next", "admin"));
  EXPECT_EQ(int_of("SELECT last_seen FROM user_link_sync JOIN users ON id = user_id WHERE username = 'Carol'"),
            kMaxLinkLastSeen + 1);
}

TEST_F(LinkAccounts, RemovedAccountIsRegisteredAgain) {
  const Blob id = register_user("Carol", "old", 1);
  exec("UPDATE registration_presence SET present = 0; INSERT INTO friend_accounts (account_id) SELECT id FROM users");
  auto outcome = apply(received("carol", "pw", 50));
  EXPECT_EQ(flags(outcome), (Flags{false, true, true, true, false}));
  EXPECT_EQ(Blob(outcome.user_id.begin(), outcome.user_id.end()), id);
  EXPECT_EQ(int_of("SELECT count(*) FROM friend_accounts"), 0);
  EXPECT_EQ(text_of("SELECT credential_encoding FROM user_link_sync"), "slavanap_encoded");
  EXPECT_EQ(login(id, "pw"), LoginPasswordCheck::Match);
}

TEST_F(LinkAccounts, RefusedRecords) {
  struct Case {
    void (*edit)(LinkedUserRecord&);
    PersistenceErrorKind error;
  };
  const Case cases[] = {
      {[](LinkedUserRecord& r) { r.username = "bad name"; }, PersistenceErrorKind::InvalidAccountInput},
      {[](LinkedUserRecord& r) { r.password_encoded = false; }, PersistenceErrorKind::InvalidAccountInput},
      {[](LinkedUserRecord& r) { r.password = ""; }, PersistenceErrorKind::InvalidPassword},
      {[](LinkedUserRecord& r) { r.password = std::string(1025, 'a'); }, PersistenceErrorKind::InvalidPassword},
      {[](LinkedUserRecord& r) { r.password = "a\tb"; }, PersistenceErrorKind::InvalidPassword},
      {[](LinkedUserRecord& r) { r.uploads = -1; }, PersistenceErrorKind::InvalidAccountInput},
  };
  for (const auto& c : cases) {
    auto r = received("Dave", "pw", 1);
    c.edit(r);
    auto outcome = register_link_synced_account(database_, r, true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.error);
  }
  EXPECT_EQ(database_.auth_revision_clock->value.load(), 0u);
}

TEST_F(LinkAccounts, CredentialMatch) {
  const Blob raw = register_user("Raw", "pw", 1);
  register_user("Enc", slavanap_encode_password("pw"), 2, /*encoded=*/true);
  const std::string credential = slavanap_encode_password("pw");
  auto found = match_link_credential(database_, "RAW", credential);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(Blob((*found)->begin(), (*found)->end()), raw);
  EXPECT_TRUE(match_link_credential(database_, "enc", credential).value().has_value());
  std::string off_by_one = credential;
  off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(match_link_credential(database_, "raw", off_by_one).value().has_value());
  EXPECT_FALSE(match_link_credential(database_, "nobody", credential).value().has_value());
  exec("UPDATE registration_presence SET present = 0 WHERE user_id = (SELECT id FROM users WHERE username = 'Raw')");
  EXPECT_FALSE(match_link_credential(database_, "raw", credential).value().has_value());
  exec("UPDATE user_link_sync SET password_ciphertext = x'0011'");
  EXPECT_EQ(match_link_credential(database_, "enc", credential).error().kind, PersistenceErrorKind::InvalidCiphertext);
}

TEST_F(LinkAccounts, SetAndClearPassword) {
  const Blob id = register_user("Erin", "old", 1);
  exec(
      "INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, issued_by) SELECT id, "
      "'h', 1, 2, 't' FROM users");
  exec("UPDATE user_link_sync SET last_seen = 4000000000");  // a clock that went backwards
  ASSERT_TRUE(set_account_password(database_, id, std::string(1024, 'p'), "admin"));
  EXPECT_EQ(login(id, std::string(1024, 'p')), LoginPasswordCheck::Match);
  EXPECT_EQ(int_of("SELECT last_seen FROM user_link_sync"), 4000000001);
  EXPECT_EQ(int_of("SELECT count(*) FROM password_reissue_pending"), 0);
  for (std::string_view bad : {std::string_view(""), std::string_view("a\u0085")}) {
    EXPECT_EQ(set_account_password(database_, id, bad, "admin").error().kind, PersistenceErrorKind::InvalidPassword);
  }
  EXPECT_EQ(set_account_password(database_, id, std::string(1025, 'p'), "admin").error().kind,
            PersistenceErrorKind::InvalidPassword);
  EXPECT_EQ(set_account_password(database_, id, "pw", "").error().kind, PersistenceErrorKind::InvalidAccountInput);

  ASSERT_TRUE(clear_account_password(database_, id, "admin"));
  const auto first = text_of("SELECT password_hash || hex(password_ciphertext) FROM users JOIN user_link_sync");
  ASSERT_TRUE(clear_account_password(database_, id, "admin"));
  EXPECT_NE(text_of("SELECT password_hash || hex(password_ciphertext) FROM users JOIN user_link_sync"), first);
  EXPECT_EQ(login(id, "anything"), LoginPasswordCheck::PasswordUnset);

  exec("UPDATE registration_presence SET present = 0");
  EXPECT_EQ(clear_account_password(database_, id, "admin").error().kind, PersistenceErrorKind::AccountNotFound);
}

}  // namespace
}  // namespace brellix::persistence
