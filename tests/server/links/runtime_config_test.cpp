// The link runtime configuration: every enabled row with its clear
// passwords and the settings in one load, the whole-load failure on one bad
// row, the lookup of one stored endpoint, and the password lookups through
// LinkPasswordSource.
#include "links/store/runtime_config.h"

#include <gtest/gtest.h>

#include "link_store_fixture.h"
#include "links/store/link_settings.h"

namespace brellix::links {
namespace {

using testing::server;
using testing::text_of_bytes;
using Kind = LinkedServerErrorKind;

class RuntimeConfig : public testing::LinkStoreTest {};

TEST_F(RuntimeConfig, NoEnabledRows) {
  add("off.example", 1);
  exec("UPDATE linked_servers SET enabled = 0");
  auto config = load_link_runtime_config(repo_);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->keys.empty());
  EXPECT_TRUE(config->targets.empty());
  EXPECT_TRUE(config->endpoints.empty());
  EXPECT_TRUE(config->passwords->link_passwords.empty());
  EXPECT_EQ(config->settings, default_link_settings());
}

TEST_F(RuntimeConfig, EnabledRowsInOrderWithPasswordsAndSettings) {
  auto b = server("b.example", 2, "bee", "bee remote");
  b.redirect_target = false;
  b.lan_override_ip = "10.0.0.2";
  ASSERT_TRUE(add_linked_server(repo_, b, true));
  add("a.example", 9, "ay");
  add("a.example", 1, "ay one");
  add("off.example", 1);
  exec("UPDATE linked_servers SET enabled = 0 WHERE hostname = 'off.example'");
  LinkSettings settings = default_link_settings();
  settings.redirect_enabled = true;
  ASSERT_TRUE(save_link_settings(repo_, settings));

  auto config = load_link_runtime_config(repo_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->keys, (std::vector<std::string>{"[a.example]:1", "[a.example]:9", "[b.example]:2"}));
  ASSERT_EQ(config->targets.size(), 3u);
  EXPECT_EQ(config->targets[2].lan_override_ip, "10.0.0.2");
  EXPECT_FALSE(config->targets[2].redirect_target);
  EXPECT_EQ(config->settings, settings);
  EXPECT_EQ(text_of_bytes(config->passwords->link_passwords.at({"a.example", 1})), "ay one");
  EXPECT_EQ(text_of_bytes(config->passwords->remote_passwords.at({"b.example", 2})), "bee remote");
  EXPECT_EQ(config->endpoints.at({"b.example", 2}).key, "[b.example]:2");
  EXPECT_FALSE(config->passwords->link_passwords.contains({"off.example", 1}));
}

// One bad enabled row fails the whole load (no partial configuration); a
// disabled bad row does not count.
TEST_F(RuntimeConfig, OneBadEnabledRowFailsTheWholeLoad) {
  add("good.example", 1);
  add("bad.example", 1);
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"11-byte password", "UPDATE linked_servers SET password_ciphertext = zeroblob(11) WHERE hostname = 'bad.example'"},
      {"empty remote password", "UPDATE linked_servers SET remote_password_ciphertext = x'' WHERE hostname = 'bad.example'"},
      {"undecryptable password", "UPDATE linked_servers SET password_ciphertext = zeroblob(40) WHERE hostname = 'bad.example'"},
      {"auth mode", "UPDATE linked_servers SET auth_mode = 'none' WHERE hostname = 'bad.example'"},
      {"reconnect 0", "UPDATE linked_servers SET reconnect_seconds = 0 WHERE hostname = 'bad.example'"},
      {"upper-case hostname", "UPDATE linked_servers SET hostname = 'Bad.example' WHERE hostname = 'bad.example'"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM linked_servers WHERE hostname <> 'good.example'");
    add("bad.example", 1);
    exec_unchecked(c.sql);
    auto config = load_link_runtime_config(repo_);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().kind, Kind::InvalidStored) << c.name;
  }
  // The upper-case row is still found by its own lookup.
  EXPECT_TRUE(find_linked_server(repo_, "bad.example:1"));
  exec("UPDATE linked_servers SET enabled = 0 WHERE hostname <> 'good.example'");
  EXPECT_TRUE(load_link_runtime_config(repo_));

  // Every row is read before any is checked: a read error in a later row
  // is Storage although an earlier row fails its checks.
  exec("UPDATE linked_servers SET enabled = 1");
  exec_unchecked(
      "UPDATE linked_servers SET hostname = 'zz.example', reconnect_seconds = 'soon' WHERE hostname = 'good.example'");
  EXPECT_EQ(load_link_runtime_config(repo_).error().kind, Kind::Storage);
  exec("DELETE FROM linked_servers WHERE hostname = 'zz.example'");

  exec_unchecked("UPDATE server_link_settings SET hub_mode = 3");
  EXPECT_EQ(load_link_runtime_config(repo_).error().kind, Kind::InvalidStored);
}

TEST_F(RuntimeConfig, ThePasswordSourceReadsTheTableAfresh) {
  auto passwords = make_link_password_source(repo_);
  add("peer.example", 8888, "first");
  EXPECT_EQ(text_of_bytes(*passwords->link_password("peer.example", 8888)), "first");
  EXPECT_EQ(text_of_bytes(*passwords->remote_link_password("peer.example", 8888)), "remote");
  ASSERT_TRUE(set_all_link_passwords(repo_, testing::bytes_of("second")));
  EXPECT_EQ(text_of_bytes(*passwords->link_password("peer.example", 8888)), "second");
  EXPECT_FALSE(passwords->link_password("peer.example", 1));
}

// One stored endpoint, disabled rows included; the host in other letter
// case finds it, another port or a padded host does not.
TEST_F(RuntimeConfig, FindLinkTargetTakesExactlyOneStoredEndpoint) {
  add("peer.example", 8888);
  add("off.example", 7777);
  exec("UPDATE linked_servers SET enabled = 0 WHERE hostname = 'off.example'");
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {"peer.example", 8888, "[peer.example]:8888"},
      {"PEER.example", 8888, "[peer.example]:8888"},
      {"off.example", 7777, "[off.example]:7777"},
      {"peer.example", 8889, std::nullopt},
      {" peer.example", 8888, std::nullopt},
      {"nobody.example", 8888, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    auto found = find_link_target(repo_, c.host, c.port);
    ASSERT_EQ(found.has_value(), c.key.has_value());
    if (!found) continue;
    EXPECT_EQ(found->key, *c.key);
    EXPECT_EQ(found->port, c.port);
  }
}

TEST(WipedBytes, WipesOnReleaseAndMove) {
  WipedBytes secret(std::vector<std::uint8_t>{'a', 'b'});
  WipedBytes moved(std::move(secret));
  EXPECT_EQ(secret.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from value is wiped
  EXPECT_EQ(moved.view(), "ab");
  WipedBytes copy = moved;
  copy.wipe();
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(moved.view(), "ab");
}

}  // namespace
}  // namespace brellix::links
