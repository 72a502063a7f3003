// Registration (create, register again, update), the registered-account
// lookup and the login password check.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/statement_helpers.h"

namespace brellix::persistence {
namespace {

using testing::account_id;
using testing::blob_of;

class Registration : public testing::AccountDatabaseTest {
 protected:
  LoginPasswordCheck check(const Blob& id, std::string_view password) {
    auto checked = verify_login_password(database_, id, password);
    EXPECT_TRUE(checked) << (checked ? "" : describe(checked.error()));
    return checked.value_or(LoginPasswordCheck::Mismatch);
  }
  PersistenceErrorKind register_error(const AccountRegistration& r) {
    auto written = register_account(database_, r);
    EXPECT_FALSE(written);
    return written ? PersistenceErrorKind::Storage : written.error().kind;
  }
  std::int64_t users_revision() { return int_of("SELECT revision FROM admin_read_revisions WHERE scope = 'users'"); }
};

TEST_F(Registration, CreatesEveryRowAndFindsTheAccount) {
  auto r = request("Alice", "pw", 1);
  r.level = 2;
  r.downloads = 3;
  r.uploads = 4;
  r.state_bits = 5;
  r.wallop_preference = WallopPreferenceChange::Hidden;
  auto written = register_account(database_, r);
  ASSERT_TRUE(written) << describe(written.error());
  EXPECT_EQ(*written, blob_of(account_id(1)));
  EXPECT_EQ(text_of("SELECT username_key FROM users"), "alice");
  EXPECT_EQ(int_of("SELECT balance FROM point_accounts"), 10);  // the default initial grant
  EXPECT_EQ(int_of("SELECT present FROM registration_presence"), 1);
  EXPECT_EQ(int_of("SELECT length(password_ciphertext) FROM user_link_sync"), 2 + 28);

  auto found = find_registered_user_by_key(database_, derive_username_key("ALICE"));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(**found, (RegisteredAccount{2, "Alice", blob_of(account_id(1)), 5, 3, 4, true}));
  EXPECT_EQ(find_registered_user_by_key(database_, "bob").value(), std::nullopt);

  // The encrypted link copy holds the password itself.
  auto cipher = get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  auto c = connect();
  auto rows = read_link_sync_account_by_id(c, *written);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto plain = decrypt_with_application_secret(*cipher, *rows->front().password_ciphertext);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "pw");
}

TEST_F(Registration, TakenNameAndCaseVariantsChangeNothing) {
  register_user("Alice", "pw", 1);
  const auto revision = users_revision();
  EXPECT_EQ(register_error(request("ALICE", "other", 2)), PersistenceErrorKind::AccountNotFound);
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(text_of("SELECT username FROM users"), "Alice");
  EXPECT_EQ(users_revision(), revision);
}

TEST_F(Registration, InputChecksComeFirst) {
  struct Case {
    void (*edit)(AccountRegistration&);
    PersistenceErrorKind error;
  };
  const Case cases[] = {
      {[](AccountRegistration& r) { r.username = ""; }, PersistenceErrorKind::InvalidAccountInput},
      {[](AccountRegistration& r) { r.username = "a\u0085"; }, PersistenceErrorKind::InvalidAccountInput},
      {[](AccountRegistration& r) { r.created_by = "x\ny"; }, PersistenceErrorKind::InvalidAccountInput},
      {[](AccountRegistration& r) { r.password = std::string(1025, 'p'); }, PersistenceErrorKind::InvalidPassword},
      {[](AccountRegistration& r) { r.password = "a\tb"; }, PersistenceErrorKind::InvalidPassword},
      {[](AccountRegistration& r) { r.last_seen = -1; }, PersistenceErrorKind::InvalidAccountInput},
      {[](AccountRegistration& r) { r.downloads = -1; }, PersistenceErrorKind::InvalidAccountInput},
      {[](AccountRegistration& r) {
         r.expected_account = ExpectedAccount{blob_of(account_id(9)), 1};
       },
       PersistenceErrorKind::AccountNotFound},
  };
  for (const auto& c : cases) {
    auto r = request("Bob", "pw", 1);
    c.edit(r);
    EXPECT_EQ(register_error(r), c.error);
  }
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 0);
  // Input refusals never touch the clock: it is still even and free.
  EXPECT_EQ(database_.auth_revision_clock->value.load() % 2, 0u);

  auto longest = request("Bob", std::string(1024, 'p'), 1);
  EXPECT_TRUE(register_account(database_, longest));
  auto empty = request("Carol", "", 2);
  EXPECT_TRUE(register_account(database_, empty));
}

TEST_F(Registration, ClockIsAdvancedAndHeldOnlyDuringTheWrite) {
  const std::uint64_t before = database_.auth_revision_clock->value;
  register_user("Alice", "pw", 1);
  EXPECT_EQ(database_.auth_revision_clock->value.load(), before + 2);
  EXPECT_EQ(register_error(request("alice", "pw", 2)), PersistenceErrorKind::AccountNotFound);
  EXPECT_EQ(database_.auth_revision_clock->value.load(), before + 4);
  database_.auth_revision_clock->value = 7;  // another writer holds it
  EXPECT_EQ(register_error(request("Bob", "pw", 3)), PersistenceErrorKind::AuthRevisionClockExhausted);
  database_.auth_revision_clock->value = ~std::uint64_t{0} - 1;
  EXPECT_EQ(register_error(request("Bob", "pw", 3)), PersistenceErrorKind::AuthRevisionClockExhausted);
}

TEST_F(Registration, RemovedAccountIsRegisteredAgainUnderItsIdentifier) {
  const Blob id = register_user("Alice", "old", 1);
  exec("UPDATE registration_presence SET present = 0");
  exec("INSERT INTO friend_accounts (account_id) SELECT id FROM users");
  exec(
      "INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) SELECT id, 'a@b.c', 0, 't' FROM "
      "users");
  exec(
      "INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, issued_by) SELECT id, "
      "'h', 1, 2, 't' FROM users");
  exec("UPDATE point_accounts SET balance = 99");
  exec("UPDATE user_state SET generic_wallop_preference = 'hidden'");
  EXPECT_EQ(find_registered_user_by_key(database_, "alice").value(), std::nullopt);
  EXPECT_EQ(check(id, "old"), LoginPasswordCheck::Mismatch);

  auto r = request("ALICE", "new", 2);
  r.downloads = 8;
  r.last_seen = 1234;
  auto written = register_account(database_, r);
  ASSERT_TRUE(written) << describe(written.error());
  EXPECT_EQ(*written, id);
  EXPECT_EQ(text_of("SELECT username FROM users"), "ALICE");
  EXPECT_EQ(int_of("SELECT present FROM registration_presence"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM friend_accounts"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM account_recovery_emails"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM password_reissue_pending"), 0);
  EXPECT_EQ(int_of("SELECT balance FROM point_accounts"), 10);
  EXPECT_EQ(int_of("SELECT downloads FROM user_link_sync"), 8);
  EXPECT_EQ(int_of("SELECT last_seen FROM user_link_sync"), 1234);
  EXPECT_EQ(text_of("SELECT generic_wallop_preference FROM user_state"), "visible");
  EXPECT_EQ(check(id, "new"), LoginPasswordCheck::Match);
  EXPECT_EQ(check(id, "old"), LoginPasswordCheck::Mismatch);
}

TEST_F(Registration, UpdateNeedsTheAccountAsSeen) {
  const Blob id = register_user("Alice", "old", 1);
  auto r = request("alice", "new", 2);
  r.level = 3;
  r.expected_account = ExpectedAccount{id, 2};  // stored level is 1
  EXPECT_EQ(register_error(r), PersistenceErrorKind::AccountNotFound);
  r.expected_account = ExpectedAccount{blob_of(account_id(5)), 1};
  EXPECT_EQ(register_error(r), PersistenceErrorKind::AccountNotFound);
  r.expected_account = ExpectedAccount{id, 1};
  auto written = register_account(database_, r);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, id);
  EXPECT_EQ(int_of("SELECT level FROM users"), 3);
  EXPECT_EQ(text_of("SELECT username FROM users"), "alice");
  EXPECT_EQ(check(id, "new"), LoginPasswordCheck::Match);

  exec("UPDATE users SET password_kind = 'generated'");
  r.level = 3;
  r.expected_account = ExpectedAccount{id, 3};
  r.encoded = true;
  EXPECT_EQ(register_error(r), PersistenceErrorKind::InvalidStoredAccount);
}

TEST_F(Registration, LoginCheckOutcomes) {
  const Blob raw = register_user("Raw", "pw", 1);
  const Blob encoded = register_user("Enc", slavanap_encode_password("pw"), 2, /*encoded=*/true);
  const Blob unset = register_user("Unset", slavanap_encode_password(""), 3, /*encoded=*/true);
  const Blob raw_empty = register_user("RawEmpty", "", 4);

  EXPECT_EQ(check(raw, "pw"), LoginPasswordCheck::Match);
  EXPECT_EQ(check(raw, "PW"), LoginPasswordCheck::Mismatch);
  EXPECT_EQ(check(encoded, "pw"), LoginPasswordCheck::Match);
  EXPECT_EQ(check(encoded, slavanap_encode_password("pw")), LoginPasswordCheck::Mismatch);
  EXPECT_EQ(check(unset, "anything"), LoginPasswordCheck::PasswordUnset);
  EXPECT_EQ(check(unset, ""), LoginPasswordCheck::Match);
  EXPECT_EQ(check(raw_empty, "x"), LoginPasswordCheck::Mismatch);
  EXPECT_EQ(check(blob_of(account_id(77)), "pw"), LoginPasswordCheck::Mismatch);

  exec("UPDATE users SET password_kind = 'generated' WHERE username = 'Enc'");
  auto invalid = verify_login_password(database_, encoded, "pw");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, PersistenceErrorKind::InvalidStoredAccount);
}

TEST_F(Registration, StoredRowsThatBreakARuleFailTheLookup) {
  struct Case {
    std::string_view sql;
    PersistenceErrorKind error;
  };
  constexpr Case kCases[] = {
      {"UPDATE users SET username_key_version = 2", PersistenceErrorKind::InvalidSchema},
      {"DELETE FROM user_state", PersistenceErrorKind::InvalidWallopPreference},
      {"DELETE FROM user_link_sync", PersistenceErrorKind::InvalidStoredAccount},
      {"PRAGMA ignore_check_constraints = 1; UPDATE users SET level = 6", PersistenceErrorKind::InvalidStoredAccount},
      {"PRAGMA ignore_check_constraints = 1; UPDATE user_link_sync SET uploads = -1",
       PersistenceErrorKind::InvalidSchema},
  };
  for (const auto& c : kCases) {
    exec(
        "PRAGMA foreign_keys = 0; DELETE FROM point_accounts; DELETE FROM user_link_sync; DELETE FROM user_state; "
        "DELETE FROM registration_presence; DELETE FROM users");
    register_user("Alice", "pw", 1);
    exec(std::string("PRAGMA foreign_keys = 0; ") + std::string(c.sql));
    auto found = find_registered_user_by_key(database_, "alice");
    ASSERT_FALSE(found) << c.sql;
    EXPECT_EQ(found.error().kind, c.error) << c.sql;
  }
}

TEST_F(Registration, LinkCredentialMovesLastSeenForward) {
  const Blob id = register_user("Alice", "pw", 1);
  exec("UPDATE user_link_sync SET last_seen = 4000000000");
  auto c = connect();
  const std::vector<std::uint8_t> cipher(30, 1);
  ASSERT_TRUE(store_link_credential(c, id, cipher, true, "me"));
  ASSERT_TRUE(store_link_credential(c, id, cipher, true, "me"));
  EXPECT_EQ(int_of("SELECT last_seen FROM user_link_sync"), 4000000002);
  EXPECT_EQ(text_of("SELECT credential_encoding FROM user_link_sync"), "slavanap_encoded");

  auto missing = store_link_credential(c, blob_of(account_id(9)), cipher, false, "me");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PersistenceErrorKind::InvalidSchema);
  auto reset_missing = store_password_reset(c, blob_of(account_id(9)), "$h", cipher);
  ASSERT_FALSE(reset_missing);
  EXPECT_EQ(reset_missing.error().kind, PersistenceErrorKind::AccountNotFound);
  ASSERT_TRUE(store_password_reset(c, id, "$argon2id$x", cipher));
  EXPECT_EQ(text_of("SELECT last_set_by || credential_encoding FROM user_link_sync"), "password-resetraw");

  auto by_key = read_link_sync_account_by_key(c, "alice");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->present, 1);
  EXPECT_EQ(by_key->account.username, "Alice");
  EXPECT_TRUE(read_link_sync_account_by_key(c, "nobody").error().is_no_row());
  EXPECT_TRUE(find_user_id_by_key(c, "nobody").error().is_no_row());
  EXPECT_EQ(find_user_id_by_key(c, "alice"), id);
}

}  // namespace
}  // namespace brellix::persistence
