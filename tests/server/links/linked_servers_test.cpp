// The linked-server repository on a real main.sqlite: the hostname and
// LAN-address rules, add with its errors in check order, update, delete,
// count, find, password encryption round trips, setting every password and
// the alias writes.
#include "links/store/linked_servers.h"

#include <gtest/gtest.h>

#include "link_store_fixture.h"
#include "persistence/accounts/application_secret.h"

namespace brellix::links {
namespace {

using testing::bytes_of;
using testing::server;
using testing::text_of_bytes;
using Kind = LinkedServerErrorKind;

class LinkedServers : public testing::LinkStoreTest {
 protected:
  Kind add_error(const NewLinkedServer& s) {
    auto added = add_linked_server(repo_, s, true);
    EXPECT_FALSE(added) << s.hostname;
    return added ? Kind::Storage : added.error().kind;
  }
};

TEST(LinkHostname, Normalisation) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string longest(253, 'a');
  const Case cases[] = {
      {"  Peer.EXAMPLE ", "peer.example"},
      {"\xE3\x80\x80Host\xC3\x84\t", "host\xC3\x84"},  // U+3000 trimmed; only ASCII lower-cased
      {longest, longest},
      {std::string(254, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"inner space", std::nullopt},
      {"inner\ttab", std::nullopt},
      {"wide\xE3\x80\x80space", std::nullopt},
      {"nbsp\xC2\xA0inside", std::nullopt},
      {"ctl\x01", std::nullopt},
      {"c1\xC2\x85x", std::nullopt},  // U+0085 is white space and a control
      {"del\x7F", std::nullopt},
      {"quo\"te", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_link_hostname(c.input), c.expected) << c.input;
  EXPECT_EQ(link_endpoint_key("peer.example", 8888), "[peer.example]:8888");
  EXPECT_EQ(link_endpoint_key("::1", 80), "[::1]:80");
  EXPECT_EQ(linked_server_import_key("  Peer.Example ", 8888), "peer.example:8888");
}

TEST(LinkLanAddress, ParsedToCanonicalText) {
  struct Case {
    std::optional<std::string_view> input;
    std::optional<std::string> expected;  // nullopt inside: absent
    bool ok = true;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {" 192.168.0.10 ", "192.168.0.10"},
      {"::FFFF:C0A8:0001", "::ffff:192.168.0.1"},
      {"::ffff:192.168.0.1", "::ffff:192.168.0.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"192.168.1", std::nullopt, false},
      {"192.168.0.256", std::nullopt, false},
      {"host.example", std::nullopt, false},
      {"[::1]", std::nullopt, false},
      {"fe80::1%eth0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lan_override_ip(c.input);
    const std::string label(c.input.value_or("<absent>"));
    if (!c.ok) {
      ASSERT_FALSE(parsed) << label;
      EXPECT_EQ(parsed.error().kind, Kind::InvalidInput) << label;
      continue;
    }
    ASSERT_TRUE(parsed) << label;
    EXPECT_EQ(*parsed, c.expected) << label;
  }
  // A stored value must be its own canonical text.
  EXPECT_TRUE(check_stored_lan_override_ip(std::string("10.0.0.1")));
  EXPECT_TRUE(check_stored_lan_override_ip(std::nullopt));
  for (const std::string stored : {"2001:DB8::1", " 10.0.0.1", "", "nope"}) {
    auto checked = check_stored_lan_override_ip(stored);
    ASSERT_FALSE(checked) << stored;
    EXPECT_EQ(checked.error().kind, Kind::InvalidStored);
  }
}

TEST(LinkNameText, ControlThenQuoteThenCp932) {
  EXPECT_EQ(check_link_name_text("\xE5\xB1\xB1\xE7\x94\xB0 taro"), LinkNameCheck::Acceptable);
  EXPECT_EQ(check_link_name_text("a\"b\x01"), LinkNameCheck::ControlCharacter);
  EXPECT_EQ(check_link_name_text("a\xC2\x9F"), LinkNameCheck::ControlCharacter);
  EXPECT_EQ(check_link_name_text("a\"\xF0\x9F\x98\x80"), LinkNameCheck::DoubleQuote);
  EXPECT_EQ(check_link_name_text("\xF0\x9F\x98\x80"), LinkNameCheck::NotCp932);
  EXPECT_EQ(check_link_name_text("\xFF"), LinkNameCheck::NotCp932);
}

TEST(LinkedServerErrors, Texts) {
  EXPECT_EQ(describe(LinkedServerError::of(Kind::Storage)), "linked-server storage failed");
  EXPECT_EQ(describe(LinkedServerError::of(Kind::InvalidInput)), "linked-server settings are invalid");
  EXPECT_EQ(describe(LinkedServerError::of(Kind::InvalidStored)), "stored linked-server settings are invalid");
  EXPECT_EQ(describe(LinkedServerError::of(Kind::AlreadyExists)), "linked server already exists");
  EXPECT_EQ(describe(LinkedServerError::of(Kind::NotFound)), "linked server does not exist");
  EXPECT_EQ(describe(LinkedServerError::of(Kind::RegisteredAsGuild)), "the server is registered as a guild peer");
}

TEST_F(LinkedServers, AddStoresNormalisedEncryptedRow) {
  auto s = server("  Peer.EXAMPLE ", 8888, "link pass", "remote pass");
  s.lan_override_ip = "::FFFF:0A00:0001";
  s.comment = " note ";
  s.compression_mode = CompressionMode::Max;
  s.auth_mode = AuthMode::Resolve;
  s.reconnect_seconds = 1;
  s.redirect_target = false;
  ASSERT_TRUE(add_linked_server(repo_, s, true));
  EXPECT_EQ(text_of("SELECT hostname FROM linked_servers"), "peer.example");
  EXPECT_EQ(text_of("SELECT lan_override_ip FROM linked_servers"), "::ffff:10.0.0.1");
  EXPECT_EQ(text_of("SELECT comment || '|' || compression_mode || '|' || auth_mode || '|' || network_build || '|' || "
                    "alias || '|' || redirect_target || reconnect_seconds FROM linked_servers"),
            " note |max|resolve|19||01");
  // Encrypted, each with its own nonce: clear text never reaches the row.
  EXPECT_EQ(int_of("SELECT length(password_ciphertext) FROM linked_servers"), 9 + 28);
  EXPECT_EQ(int_of("SELECT instr(password_ciphertext, CAST('link pass' AS BLOB)) FROM linked_servers"), 0);
  EXPECT_EQ(int_of("SELECT substr(password_ciphertext, 1, 12) = substr(remote_password_ciphertext, 1, 12) "
                   "FROM linked_servers"),
            0);
  auto password = load_link_password(repo_, false, "PEER.example", 8888);
  auto remote = load_link_password(repo_, true, "peer.example", 8888);
  ASSERT_TRUE(password && remote);
  EXPECT_EQ(text_of_bytes(*password), "link pass");
  EXPECT_EQ(text_of_bytes(*remote), "remote pass");
  EXPECT_FALSE(load_link_password(repo_, false, " peer.example", 8888)) << "bound as given, not trimmed";
  EXPECT_FALSE(load_link_password(repo_, false, "peer.example", 8889));

  // The import's build flag; another port of the same host is a second row.
  ASSERT_TRUE(add_linked_server(repo_, server("peer.example", 9999), false));
  EXPECT_EQ(text_of("SELECT network_build FROM linked_servers WHERE port = 9999"), "18");
  EXPECT_EQ(count_linked_servers(repo_), 2u);
}

// Each error where it first applies: a later check never hides an earlier one.
TEST_F(LinkedServers, AddErrorsInCheckOrder) {
  add("taken.example", 1000);
  add("both.example", 1000);
  exec("INSERT INTO guild_peers (hostname, port, enabled, key_ciphertext) VALUES ('Guild.example', 1, 1, x'00'), "
       "('both.example', 1, 1, x'00')");
  const std::string long_password(1025, 'p');
  struct Case {
    const char* name;
    NewLinkedServer server;
    Kind expected;
  };
  auto with = [](NewLinkedServer s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"bad host before port", with(server("bad host", 0), [](auto&) {}), Kind::InvalidInput},
      {"port 0", with(server("a.example", 0), [](auto&) {}), Kind::InvalidInput},
      {"empty password", server("a.example", 1, ""), Kind::InvalidInput},
      {"1025-byte password", server("a.example", 1, long_password), Kind::InvalidInput},
      {"empty remote password", server("a.example", 1, "p", ""), Kind::InvalidInput},
      {"bad LAN address", with(server("a.example", 1), [](auto& s) { s.lan_override_ip = "10.0.1"; }),
       Kind::InvalidInput},
      {"reconnect 0", with(server("a.example", 1), [](auto& s) { s.reconnect_seconds = 0; }), Kind::InvalidInput},
      {"input before guild", with(server("guild.example", 1), [](auto& s) { s.reconnect_seconds = -1; }),
       Kind::InvalidInput},
      {"guild peer, any case", server("GUILD.example", 5), Kind::RegisteredAsGuild},
      {"guild before duplicate", server("BOTH.example", 1000), Kind::RegisteredAsGuild},
      {"same host other case", server("TAKEN.Example ", 1000), Kind::AlreadyExists},
  };
  for (const auto& c : cases) EXPECT_EQ(add_error(c.server), c.expected) << c.name;
  EXPECT_EQ(count_linked_servers(repo_), 2u);

  // Limits that pass, for both auth modes.
  auto edge = server("edge.example", 1, "p", std::string(1024, 'r'));
  edge.auth_mode = AuthMode::Resolve;
  EXPECT_TRUE(add_linked_server(repo_, edge, true));

  exec("DROP TABLE guild_peers");
  EXPECT_EQ(add_error(server("other.example", 1)), Kind::Storage);
}

TEST_F(LinkedServers, UpdateKeepsWhatIsNotGivenAndNeedsTheExactRow) {
  auto s = server("peer.example", 8888, "old", "old remote");
  s.lan_override_ip = "10.0.0.1";
  s.auth_mode = AuthMode::Resolve;
  s.redirect_target = false;
  ASSERT_TRUE(add_linked_server(repo_, s, false));
  exec("UPDATE linked_servers SET alias = 'Peer'");
  const auto before = text_of(
      "SELECT hex(password_ciphertext) || hex(remote_password_ciphertext) || auth_mode || redirect_target "
      "FROM linked_servers");

  LinkedServerUpdate keep;
  keep.hostname = "PEER.example";
  keep.port = 8888;
  keep.comment = "kept";
  keep.enabled = false;
  keep.compression_mode = CompressionMode::None;
  ASSERT_TRUE(update_linked_server(repo_, keep));
  EXPECT_EQ(text_of("SELECT hex(password_ciphertext) || hex(remote_password_ciphertext) || auth_mode || "
                    "redirect_target FROM linked_servers"),
            before);
  EXPECT_EQ(text_of("SELECT coalesce(lan_override_ip, 'NULL') || enabled || compression_mode || comment || alias || "
                    "network_build FROM linked_servers"),
            "NULL0nonekeptPeer18");

  LinkedServerUpdate change = keep;
  change.password = bytes_of("new");
  change.remote_password = bytes_of("new remote");
  change.auth_mode = AuthMode::Password;
  change.redirect_target = true;
  change.lan_override_ip = " 2001:DB8::5 ";
  ASSERT_TRUE(update_linked_server(repo_, change));
  EXPECT_EQ(text_of_bytes(*load_link_password(repo_, false, "peer.example", 8888)), "new");
  EXPECT_EQ(text_of_bytes(*load_link_password(repo_, true, "peer.example", 8888)), "new remote");
  EXPECT_EQ(text_of("SELECT auth_mode || redirect_target || lan_override_ip FROM linked_servers"),
            "password12001:db8::5");

  struct Case {
    const char* name;
    LinkedServerUpdate update;
    Kind expected;
  };
  auto with = [&](auto edit) {
    LinkedServerUpdate u = keep;
    edit(u);
    return u;
  };
  const std::string long_password(1025, 'p');
  const Case cases[] = {
      {"other port", with([](auto& u) { u.port = 9999; }), Kind::NotFound},
      {"bad password before not found", with([](auto& u) {
         u.port = 9999;
         u.password = std::span<const std::uint8_t>();
       }),
       Kind::InvalidInput},
      {"bad host", with([](auto& u) { u.hostname = "a b"; }), Kind::InvalidInput},
      {"port 0", with([](auto& u) { u.port = 0; }), Kind::InvalidInput},
      {"bad LAN address", with([](auto& u) { u.lan_override_ip = "1.2.3"; }), Kind::InvalidInput},
      {"reconnect 0", with([](auto& u) { u.reconnect_seconds = 0; }), Kind::InvalidInput},
      {"empty password", with([](auto& u) { u.password = std::span<const std::uint8_t>(); }), Kind::InvalidInput},
      {"long remote", with([&](auto& u) { u.remote_password = bytes_of(long_password); }), Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    auto updated = update_linked_server(repo_, c.update);
    ASSERT_FALSE(updated) << c.name;
    EXPECT_EQ(updated.error().kind, c.expected) << c.name;
  }
}

TEST_F(LinkedServers, DeleteAndCount) {
  add("peer.example", 10);
  add("peer.example", 20);
  EXPECT_EQ(delete_linked_server(repo_, "peer.example", 30).error().kind, Kind::NotFound);
  EXPECT_EQ(delete_linked_server(repo_, "bad host", 10).error().kind, Kind::InvalidInput);
  EXPECT_EQ(delete_linked_server(repo_, "peer.example", 0).error().kind, Kind::InvalidInput);
  ASSERT_TRUE(delete_linked_server(repo_, " PEER.example", 10));
  EXPECT_EQ(count_linked_servers(repo_), 1u);
  EXPECT_EQ(delete_linked_server(repo_, "peer.example", 10).error().kind, Kind::NotFound);
  exec("UPDATE linked_servers SET enabled = 0");
  EXPECT_EQ(count_linked_servers(repo_), 1u) << "disabled rows count";
}

TEST_F(LinkedServers, FindBySpec) {
  add("peer.example", 20);
  add("peer.example", 10);
  add("host:0", 7);
  add("2001:db8::1", 8888);
  exec("UPDATE linked_servers SET enabled = 0 WHERE port = 20");
  struct Case {
    std::string_view spec;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  const Case cases[] = {
      {"peer.example", std::pair{std::string("peer.example"), 10}},
      {" PEER.Example:20 ", std::pair{std::string("peer.example"), 20}},  // disabled rows too
      {"peer.example:+20", std::pair{std::string("peer.example"), 20}},
      {"peer.example:30", std::nullopt},
      {"host:0", std::pair{std::string("host:0"), 7}},  // 0 is no port: the whole text is the host
      {"peer.example:-10", std::nullopt},
      {"peer.example:+", std::nullopt},
      {"peer.example:65546", std::nullopt},
      {"2001:db8::1:8888", std::pair{std::string("2001:db8::1"), 8888}},
  };
  for (const auto& c : cases) {
    auto found = find_linked_server(repo_, c.spec);
    ASSERT_TRUE(found) << c.spec;
    ASSERT_EQ(found->has_value(), c.expected.has_value()) << c.spec;
    if (!c.expected) continue;
    EXPECT_EQ((*found)->hostname, c.expected->first);
    EXPECT_EQ((*found)->port, c.expected->second);
    EXPECT_EQ((*found)->key, link_endpoint_key(c.expected->first, c.expected->second));
  }
  auto full = find_linked_server(repo_, "peer.example:10");
  EXPECT_EQ((*full)->reconnect_interval, std::chrono::seconds(60));
  EXPECT_EQ((*full)->auth_mode, AuthMode::Password);
  EXPECT_EQ((*full)->compression_mode, CompressionMode::Auto);

  // Read-back checks: an upper-case stored hostname is accepted and
  // returned normalised; a value outside its rules is InvalidStored.
  exec("UPDATE linked_servers SET hostname = 'Peer.EXAMPLE' WHERE port = 10");
  EXPECT_EQ((*find_linked_server(repo_, "peer.example:10"))->hostname, "peer.example");
  exec_unchecked("UPDATE linked_servers SET compression_mode = 'fast' WHERE port = 10");
  EXPECT_EQ(find_linked_server(repo_, "peer.example:10").error().kind, Kind::InvalidStored);
  exec_unchecked("UPDATE linked_servers SET lan_override_ip = '010.0.0.1' WHERE port = 20");
  EXPECT_EQ(find_linked_server(repo_, "peer.example:20").error().kind, Kind::InvalidStored);
}

TEST_F(LinkedServers, ShortOrDamagedStoredPasswordsAreNeverDecrypted) {
  add("peer.example", 1);
  add("other.example", 1);
  exec("UPDATE linked_servers SET password_ciphertext = x'0102030405060708090A0B' WHERE hostname = 'peer.example'");
  exec("UPDATE linked_servers SET remote_password_ciphertext = x'' WHERE hostname = 'peer.example'");
  exec("UPDATE linked_servers SET password_ciphertext = zeroblob(40) WHERE hostname = 'other.example'");
  EXPECT_FALSE(load_link_password(repo_, false, "peer.example", 1));
  EXPECT_FALSE(load_link_password(repo_, true, "peer.example", 1));
  EXPECT_FALSE(load_link_password(repo_, false, "other.example", 1));
  EXPECT_TRUE(load_link_password(repo_, true, "other.example", 1));
}

TEST_F(LinkedServers, SetAllLinkPasswordsReplacesEveryPasswordOnly) {
  EXPECT_TRUE(set_all_link_passwords(repo_, bytes_of("nobody"))) << "zero rows";
  add("a.example", 1, "one");
  add("b.example", 2, "two");
  const auto remotes = text_of("SELECT group_concat(hex(remote_password_ciphertext)) FROM linked_servers");
  const auto revision = int_of("SELECT revision FROM admin_read_revisions WHERE scope = 'linked_servers'");
  ASSERT_TRUE(set_all_link_passwords(repo_, bytes_of("shared")));
  EXPECT_EQ(text_of_bytes(*load_link_password(repo_, false, "a.example", 1)), "shared");
  EXPECT_EQ(text_of_bytes(*load_link_password(repo_, false, "b.example", 2)), "shared");
  EXPECT_EQ(text_of("SELECT group_concat(hex(remote_password_ciphertext)) FROM linked_servers"), remotes);
  EXPECT_GT(int_of("SELECT revision FROM admin_read_revisions WHERE scope = 'linked_servers'"), revision);

  // A failure after BEGIN leaves every row as it was.
  const auto stored = text_of("SELECT group_concat(hex(password_ciphertext)) FROM linked_servers");
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF password_ciphertext ON linked_servers WHEN NEW.hostname = "
       "'b.example' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = set_all_link_passwords(repo_, bytes_of("again"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Storage);
  EXPECT_EQ(text_of("SELECT group_concat(hex(password_ciphertext)) FROM linked_servers"), stored);
}

TEST_F(LinkedServers, AliasWritesAtTheirLimits) {
  add("peer.example", 1);
  add("peer.example", 2);
  add("other.example", 1);
  auto alias_of = [&](int port) {
    return text_of("SELECT alias FROM linked_servers WHERE hostname = 'peer.example' AND port = " +
                   std::to_string(port));
  };
  const std::string longest(253, 'x');
  ::testing::internal::CaptureStderr();
  write_link_alias(repo_, " PEER.example ", longest);
  EXPECT_EQ(alias_of(1), longest);
  EXPECT_EQ(alias_of(2), longest) << "every port of the host";
  EXPECT_EQ(text_of("SELECT alias FROM linked_servers WHERE hostname = 'other.example'"), "");
  write_link_alias(repo_, "peer.example", std::string(254, 'y'));
  write_link_alias(repo_, "peer.example", "bad\rvalue");
  write_link_alias(repo_, "peer.example", std::string("nul\0", 4));
  write_link_alias(repo_, "bad host", "z");
  EXPECT_EQ(alias_of(1), longest);
  write_link_alias(repo_, "peer.example", " Spaced ");
  EXPECT_EQ(alias_of(2), " Spaced ") << "not trimmed";
  write_link_alias(repo_, "peer.example", "");
  EXPECT_EQ(alias_of(1), "");
  write_link_alias(repo_, "nobody.example", "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "refusals and no rows log nothing";

  exec("CREATE TRIGGER refuse BEFORE UPDATE OF alias ON linked_servers BEGIN SELECT RAISE(ABORT, 'no'); END");
  ::testing::internal::CaptureStderr();
  write_link_alias(repo_, "peer.example", "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_SERVER_LINK_DEGRADED error_id=alias-write\n");
}

// Every operation reports what the database refuses as Storage (or, for
// the two that never fail, answers nothing and logs only the alias write).
TEST_F(LinkedServers, DatabaseFailuresAreStorage) {
  add("peer.example", 1);
  LinkedServerUpdate update;
  update.hostname = "peer.example";
  update.port = 1;
  exec("ALTER TABLE linked_servers RENAME TO linked_servers_gone");
  // The kind of a failed result; NotFound stands for an unexpected success.
  auto kind_of = [](const auto& result) { return result ? Kind::NotFound : result.error().kind; };
  const std::pair<const char*, Kind> results[] = {
      {"add", kind_of(add_linked_server(repo_, server("new.example", 1), true))},
      {"update", kind_of(update_linked_server(repo_, update))},
      {"delete", kind_of(delete_linked_server(repo_, "peer.example", 1))},
      {"count", kind_of(count_linked_servers(repo_))},
      {"find", kind_of(find_linked_server(repo_, "peer.example"))},
      {"set all", kind_of(set_all_link_passwords(repo_, bytes_of("x")))},
  };
  for (const auto& [name, kind] : results) EXPECT_EQ(kind, Kind::Storage) << name;
  EXPECT_FALSE(load_link_password(repo_, false, "peer.example", 1));
  ::testing::internal::CaptureStderr();
  write_link_alias(repo_, "peer.example", "alias");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_SERVER_LINK_DEGRADED error_id=alias-write\n");
}

}  // namespace
}  // namespace brellix::links
