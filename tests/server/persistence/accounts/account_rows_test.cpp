// Account credential checks, ban-record checks, the re-registration reset and
// the row readers of account, ban and point queries.
#include <gtest/gtest.h>

#include <argon2.h>

#include "../migration_fixture.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/ip_text.h"
#include "persistence/row_readers.h"
#include "support/password_hash.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

using testing::count_of;
using testing::text_of;

TEST(CredentialEncoding, KnownVectorAndAlphabet) {
  EXPECT_EQ(slavanap_encode_password("abc"), "mnodcnpgnfjlebgf");
  for (std::string_view password : {"", "a", "secret", "パスワード"}) {
    const auto encoded = slavanap_encode_password(password);
    EXPECT_GE(encoded.size(), 15u);
    EXPECT_LE(encoded.size(), 24u);
    EXPECT_EQ(encoded.find_first_not_of("abcdefghijklmnop"), std::string::npos) << encoded;
  }
  EXPECT_EQ(encoded_credential_text("mnodcnpgnfjlebgf", true), "mnodcnpgnfjlebgf");
  EXPECT_EQ(encoded_credential_text("abc", false), "mnodcnpgnfjlebgf");
}

// An argon2i string of version 16 with small costs, as another server may have stored it.
std::string argon2i_v16_hash(std::string_view password) {
  const std::string salt = "somesaltsomesalt";
  char encoded[128] = {};
  EXPECT_EQ(argon2_hash(2, 64, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32, encoded,
                        sizeof encoded, Argon2_i, ARGON2_VERSION_10),
            ARGON2_OK);
  return encoded;
}

TEST(AccountChecks, PasswordHashVerification) {
  auto hash = support::hash_password("right");
  ASSERT_TRUE(hash);
  const std::string argon2i = argon2i_v16_hash("right");
  ASSERT_TRUE(argon2i.starts_with("$argon2i$v=16$m=64,t=2,p=1$")) << argon2i;
  std::string renamed = *hash;
  renamed.replace(0, std::string_view("$argon2id").size(), "$argon2i");
  const std::string parameters_only = hash->substr(0, hash->rfind('$', hash->rfind('$') - 1));

  struct Case {
    std::string stored;
    std::string_view password;
    std::optional<bool> matches;  // nullopt: InvalidStoredAccount
  };
  const Case cases[] = {
      {*hash, "right", true},
      {*hash, "wrong", false},
      {argon2i, "right", true},
      {argon2i, "wrong", false},
      // Well-formed strings that cannot verify are mismatches, not broken accounts.
      {renamed, "right", false},
      {parameters_only, "right", false},
      {"$argon2id$v=19$m=1,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$" + hash->substr(hash->rfind('$') + 1), "right", false},
      {"$argon2id$v=20$m=64,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$c29tZXNhbHRzb21lc2FsdA", "right", false},
      {"$scrypt$ln=15,r=8,p=1$c29tZXNhbHQ$c29tZXNhbHRzb21lc2FsdA", "right", false},
      // Not PHC strings at all.
      {"not a phc string", "x", std::nullopt},
      {"", "x", std::nullopt},
      {"$", "x", std::nullopt},
      {"$argon2id$v=x1$m=64$c29tZXNhbHQ$c29tZXNhbHQ", "x", std::nullopt},
      {"$argon2id$v=19$m=64,t$c29tZXNhbHQ$c29tZXNhbHQ", "x", std::nullopt},
      {"$argon2id$v=19$m=64$c29tZXNhbHQ$c29tZXNhbHQ$extra", "x", std::nullopt},
      {"$argon2id$v=19$m=64$salt with space$c29tZXNhbHQ", "x", std::nullopt},
      {"$Argon2id$v=19$m=64$c29tZXNhbHQ$c29tZXNhbHQ", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto verified = verify_password_hash(c.stored, c.password);
    if (c.matches) {
      ASSERT_TRUE(verified) << c.stored;
      EXPECT_EQ(*verified, *c.matches) << c.stored;
    } else {
      ASSERT_FALSE(verified) << c.stored;
      EXPECT_EQ(verified.error().kind, PersistenceErrorKind::InvalidStoredAccount) << c.stored;
    }
  }
}

TEST(AccountChecks, PasswordKinds) {
  struct Case {
    const char* kind;
    bool encoded;
    bool valid;
  };
  constexpr Case kCases[] = {{"normal", false, true},    {"normal", true, true},   {"generated", false, true},
                             {"generated", true, false}, {"Normal", false, false}, {"", false, false}};
  for (const auto& c : kCases) EXPECT_EQ(parse_password_kind(c.kind, c.encoded).has_value(), c.valid) << c.kind;
}

TEST(AccountChecks, UtcTextOfUnixSeconds) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  constexpr Case kCases[] = {{0, "1970-01-01T00:00:00Z"},
                             {-1, "1969-12-31T23:59:59Z"},
                             {951782400, "2000-02-29T00:00:00Z"},
                             {253402300799, "9999-12-31T23:59:59Z"},
                             {-377705116800, "-9999-01-01T00:00:00Z"},
                             {-62167219200, "0000-01-01T00:00:00Z"},
                             {-62198755200, "-001-01-01T00:00:00Z"}};
  for (const auto& c : kCases) EXPECT_EQ(unix_seconds_to_utc_text(c.seconds).value_or("<error>"), c.text);
  EXPECT_EQ(unix_seconds_to_utc_text(253402300800).error().kind, PersistenceErrorKind::InvalidAccountInput);
  EXPECT_FALSE(unix_seconds_to_utc_text(-377705116801));
}

TEST(AccountChecks, LinkBanTimes) {
  EXPECT_TRUE(has_valid_sync_times({0, 0, 0, 0}));
  EXPECT_TRUE(has_valid_sync_times({100, 200, 5, 3}));
  EXPECT_FALSE(has_valid_sync_times({0, 0, 0, -1}));
  EXPECT_FALSE(has_valid_sync_times({253402300800, 0, 0, 0}));
  EXPECT_FALSE(has_valid_sync_times({0, 253402300800, 0, 0}));
}

TEST(AccountChecks, Ipv6BanPatterns) {
  struct Case {
    const char* target;
    bool pattern;
  };
  constexpr Case kCases[] = {{"2001:db8::1", false},    {"2001:db8:*", true},       {"\"2001:db8:*\"", true},
                             {"nick!2001:db8:*", true}, {"192.168.*", false},       {"fe80::g*", false},
                             {"2001:db8::/32", false},  {"nick!2001:db8::1", false}, {"  2001:db8:?::1 ", true},
                             {"*!::1/+128", true}};
  for (const auto& c : kCases) EXPECT_EQ(is_ipv6_ban_pattern(c.target), c.pattern) << c.target;
}

TEST(IpText, CanonicalIpv6Forms) {
  struct Case {
    const char* input;
    const char* canonical;  // nullptr: not accepted
  };
  constexpr Case kCases[] = {
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
      {" 2001:db8:0:0:1:0:0:1 ", "2001:db8::1:0:0:1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::", "::"},
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"2001:db8::ff/32", "2001:db8::/32"},
      {"2001:db8::/0032", "2001:db8::/32"},
      {"2001:db8::/129", nullptr},
      {"2001:db8::/256", nullptr},
      {"2001:db8::/", nullptr},
      {"::1/+128", nullptr},
      {"192.0.2.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
  };
  for (const auto& c : kCases) {
    auto canonical = canonical_ip_text(c.input);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(canonical) << c.input;
    } else {
      EXPECT_EQ(canonical.value_or("<none>"), c.canonical) << c.input;
    }
  }
}

class AccountRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    c_ = std::move(*open_main_database(*database));
  }
  void exec(std::string_view sql) {
    auto done = c_.execute_batch(sql);
    ASSERT_TRUE(done) << done.error().description();
  }
  void add_account(std::string_view id, std::string_view name, bool link_row = true) {
    exec("INSERT INTO users VALUES (x'" + std::string(id) + "', '" + std::string(name) + "', lower('" +
         std::string(name) + "'), 1, 'h', 'generated', 1, 0, 5, 5, 'import');"
         "INSERT INTO user_state VALUES (x'" + std::string(id) + "', 'hidden');"
         "INSERT INTO registration_presence VALUES (x'" + std::string(id) + "', 1);"
         "INSERT INTO point_accounts VALUES (x'" + std::string(id) + "', 3, 't')");
    if (link_row) {
      exec("INSERT INTO user_link_sync (user_id, created, created_by, last_set_by, downloads, last_ipv6) VALUES (x'" +
           std::string(id) + "', 1, 'x', 'x', 9, '::1')");
    }
  }
  Statement prepare(std::string_view sql) {
    auto statement = c_.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    return std::move(*statement);
  }
  ::brellix::testing::TempDir dir_;
  Connection c_;
};

TEST_F(AccountRowsTest, ReregistrationResetsEveryAccountRow) {
  const std::vector<std::uint8_t> id(16, 0xab);
  add_account("abababababababababababababababab", "Alice");
  exec("INSERT INTO friend_accounts VALUES (x'abababababababababababababababab');"
       "INSERT INTO account_recovery_emails VALUES (x'abababababababababababababababab', 'a@b.c', 0, 'x');"
       "INSERT INTO user_online_rates VALUES (x'abababababababababababababababab', 0.5, 1, 0)");
  auto tx = Transaction::begin(c_, TransactionMode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(reset_account_for_reregistration(*tx, id, "admin"));
  ASSERT_TRUE(commit_transaction(*tx));
  EXPECT_EQ(text_of(c_, "SELECT password_kind || enabled || created_by FROM users"), "normal1admin");
  EXPECT_EQ(text_of(c_, "SELECT generic_wallop_preference FROM user_state"), "visible");
  EXPECT_EQ(text_of(c_, "SELECT downloads || coalesce(last_ipv6, 'null') || created_by || last_set_by FROM "
                        "user_link_sync"),
            "0nulladminadmin");
  EXPECT_EQ(count_of(c_, "SELECT (SELECT COUNT(*) FROM friend_accounts) + (SELECT COUNT(*) FROM "
                         "account_recovery_emails) + (SELECT COUNT(*) FROM user_online_rates)"),
            0);
  EXPECT_EQ(count_of(c_, "SELECT balance FROM point_accounts"), 10);
}

TEST_F(AccountRowsTest, ResetWithoutLinkRowChangesNothing) {
  const std::vector<std::uint8_t> id(1, 0x01);
  exec("BEGIN");
  add_account("01", "Bob", /*link_row=*/false);
  exec("COMMIT");
  {
    auto tx = Transaction::begin(c_, TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    auto reset = reset_account_for_reregistration(*tx, id, "admin");
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().kind, PersistenceErrorKind::InvalidStoredAccount);
  }
  EXPECT_EQ(text_of(c_, "SELECT password_kind || created_by FROM users"), "generatedimport");
}

TEST_F(AccountRowsTest, ResetFailsWhenPointSettingsAreUnreadable) {
  const std::vector<std::uint8_t> id(1, 0x01);
  add_account("01", "Carol");
  exec("UPDATE app_settings SET json_value = '{}' WHERE section = 'points'");
  auto tx = Transaction::begin(c_, TransactionMode::Immediate);
  auto reset = reset_account_for_reregistration(*tx, id, "admin");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, PersistenceErrorKind::PointInitialization);
}

TEST_F(AccountRowsTest, LinkedAccountsAndUsersPage) {
  add_account("01", "Dave");
  add_account("02", "Erin", /*link_row=*/false);
  auto linked = prepare(
      "SELECT users.id, users.username, user_link_sync.password_ciphertext, users.password_kind, "
      "user_link_sync.credential_encoding, users.level, user_link_sync.downloads, user_link_sync.uploads, "
      "user_link_sync.last_ipv4, user_link_sync.last_seen, user_link_sync.state_bits, user_link_sync.created, "
      "user_link_sync.created_by, user_link_sync.last_set_by FROM users JOIN registration_presence ON "
      "registration_presence.user_id = users.id JOIN user_link_sync ON user_link_sync.user_id = users.id WHERE "
      "registration_presence.present = 1 ORDER BY users.username_key LIMIT ?1");
  ASSERT_TRUE(linked.bind(1, std::int64_t{10}));
  auto accounts = read_linked_account_rows(linked);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].username, "Dave");
  EXPECT_FALSE((*accounts)[0].password_ciphertext.has_value());
  EXPECT_EQ((*accounts)[0].downloads, 9);

  exec("DELETE FROM point_accounts WHERE user_id = x'02'");
  auto page = prepare(
      "SELECT username_key, hex(users.id), users.id, username, level, point_accounts.balance, EXISTS(SELECT 1 FROM "
      "friend_accounts WHERE account_id = users.id), user_link_sync.last_ipv6, user_link_sync.last_seen, "
      "user_link_sync.last_ipv4, user_link_sync.state_bits, user_link_sync.downloads, user_link_sync.uploads, "
      "user_link_sync.credential_encoding, user_link_sync.password_ciphertext, 1 FROM users LEFT JOIN "
      "point_accounts ON point_accounts.user_id = users.id LEFT JOIN user_link_sync ON user_link_sync.user_id = "
      "users.id ORDER BY username_key");
  auto rows = read_admin_user_list_rows(page);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id_hex, "01");
  EXPECT_EQ((*rows)[0].online_rate, 1.0);  // an integer reads as a real
  EXPECT_FALSE((*rows)[1].balance.has_value());
  EXPECT_FALSE((*rows)[1].last_seen.has_value());
  EXPECT_FALSE((*rows)[1].is_friend);
}

TEST_F(AccountRowsTest, BanReadersAndKeys) {
  exec("INSERT INTO ban_entries VALUES (x'01', NULL, 'x', 't', NULL, 'r'), (x'02', 'Nick', NULL, 't', NULL, 'r'),"
       "(x'03', 'NICK', NULL, 't', NULL, 'r');"
       "INSERT INTO ban_link_sync (ban_id) VALUES (x'01'), (x'02'), (x'03')");
  auto linked = prepare(
      "SELECT ban_entries.id, COALESCE(ban_entries.username, '*'), COALESCE(ban_entries.ip_address, '*'), "
      "COALESCE(ban_link_sync.admin, ''), COALESCE(ban_link_sync.banned_at, 0), COALESCE(ban_link_sync.expires_at, "
      "0), ban_link_sync.last_attempt, ban_link_sync.using_value, ban_link_sync.tries, ban_entries.reason FROM "
      "ban_entries JOIN ban_link_sync ON ban_link_sync.ban_id = ban_entries.id ORDER BY ban_entries.rowid");
  auto bans = read_linked_ban_rows(linked);
  ASSERT_TRUE(bans);
  ASSERT_EQ(bans->size(), 3u);
  EXPECT_EQ((*bans)[0].username, "*");
  EXPECT_EQ((*bans)[0].admin, "");
}

TEST_F(AccountRowsTest, StrictTypesFailTheWholeRead) {
  add_account("01", "Fay");
  add_account("02", "Gus");
  exec("UPDATE point_accounts SET balance = 1.5 WHERE user_id = x'02'");
  auto points = prepare("SELECT user_id, balance FROM point_accounts ORDER BY user_id");
  auto read = read_point_balance_rows(points);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().storage.kind, SqliteErrorKind::ColumnType);

  auto text_id = prepare("SELECT hex(id), level FROM users");
  EXPECT_EQ(read_point_balance_rows(text_id).error().storage.kind, SqliteErrorKind::ColumnType);
  auto empty = prepare("SELECT user_id FROM registration_presence WHERE present = 0");
  EXPECT_TRUE(read_absent_user_ids(empty)->empty());
  auto short_row = prepare("SELECT username FROM users");
  EXPECT_EQ(read_user_level_rows(short_row).error().storage.kind, SqliteErrorKind::ColumnIndex);
}

}  // namespace
}  // namespace brellix::persistence
