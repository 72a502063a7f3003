// The guild peer store on a real main.sqlite: validation, add with the
// linked-server mirror check, update and delete, the abbreviation, the two
// listings with their read-back rules, and the mended race: one host added
// through both stores at once is registered by exactly one.
#include "guild/store/guild_peers.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "guild/store/guild_names.h"
#include "persistence/accounts/application_secret.h"
#include "server/links/link_store_fixture.h"

namespace brellix::guild {
namespace {

using links::testing::bytes_of;
using Kind = GuildPeerStoreErrorKind;

const std::string kKey(16, 'k');

GuildPeerInput peer(std::string_view host, std::uint16_t port = 9000) {
  GuildPeerInput input;
  input.hostname = host;
  input.port = port;
  input.key = bytes_of(kKey);
  return input;
}

class GuildPeers : public links::testing::LinkStoreTest {
 protected:
  Kind add_error(const GuildPeerInput& input) {
    auto added = add_guild_peer(database_, input);
    EXPECT_FALSE(added) << input.hostname;
    return added ? Kind::Storage : added.error().kind;
  }
};

TEST(GuildNames, ServerNameAndAbbreviation) {
  EXPECT_TRUE(is_valid_server_name("Peer-1.example_x"));
  EXPECT_TRUE(is_valid_server_name(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_server_name(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_server_name(""));
  EXPECT_FALSE(is_valid_server_name("a b"));
  EXPECT_FALSE(is_valid_server_name("a:b"));
  EXPECT_TRUE(is_valid_abbreviation("JP"));
  EXPECT_FALSE(is_valid_abbreviation("-"));
}

TEST(GuildPeerValidation, InputRules) {
  auto with = [](auto edit) {
    GuildPeerInput input = peer("peer.example");
    edit(input);
    return input;
  };
  const std::string long_key(1025, 'k');
  const std::string short_key(15, 'k');
  const std::string max_key(1024, 'k');
  const std::string comment_1000 = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "\xE3\x81\x82";  // 1000 characters, 3000 bytes
    return text;
  }();
  const std::string comment_1001 = comment_1000 + "x";
  const std::string host_253(253, 'h');
  const std::string host_254(254, 'h');
  struct Case {
    const char* name;
    GuildPeerInput input;
    bool ok;
    std::optional<std::string> connect_host = std::nullopt;
  };
  const Case cases[] = {
      {"plain", with([](auto&) {}), true},
      {"bad name", with([](auto& i) { i.hostname = "bad name"; }), false},
      {"port 0", with([](auto& i) { i.port = 0; }), false},
      {"key 15", with([&](auto& i) { i.key = bytes_of(short_key); }), false},
      {"key 1024", with([&](auto& i) { i.key = bytes_of(max_key); }), true},
      {"key 1025", with([&](auto& i) { i.key = bytes_of(long_key); }), false},
      {"no key", with([](auto& i) { i.key.reset(); }), true},
      {"comment 1000 characters", with([&](auto& i) { i.comment = comment_1000; }), true},
      {"comment 1001 characters", with([&](auto& i) { i.comment = comment_1001; }), false},
      {"connect host of spaces", with([](auto& i) { i.connect_host = "   "; }), true},
      {"connect host trimmed", with([](auto& i) { i.connect_host = " dial.example\t"; }), true, "dial.example"},
      {"connect host 253", with([&](auto& i) { i.connect_host = host_253; }), true, host_253},
      {"connect host 254", with([&](auto& i) { i.connect_host = host_254; }), false},
      {"connect host inner space", with([](auto& i) { i.connect_host = "a b"; }), false},
      {"connect host inner tab", with([](auto& i) { i.connect_host = "a\tb"; }), false},
      {"connect host U+3000", with([](auto& i) { i.connect_host = "a\xE3\x80\x80" "b"; }), false},
      {"connect host control", with([](auto& i) { i.connect_host = "a\xC2\x90" "b"; }), false},
  };
  for (const auto& c : cases) {
    auto checked = validate_guild_peer(c.input);
    ASSERT_EQ(checked.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*checked, c.connect_host) << c.name;
    } else {
      EXPECT_EQ(checked.error().kind, Kind::InvalidInput) << c.name;
    }
  }
}

TEST_F(GuildPeers, AddUpdateDeleteAndListWithoutKeys) {
  auto input = peer("Peer.example", 9000);
  input.connect_host = "  dial.example ";
  input.comment = "note";
  input.auto_reconnect = false;
  ASSERT_TRUE(add_guild_peer(database_, input));
  EXPECT_EQ(text_of("SELECT connect_host FROM guild_peers"), "dial.example");
  EXPECT_EQ(int_of("SELECT instr(key_ciphertext, CAST('" + kKey + "' AS BLOB)) FROM guild_peers"), 0);
  EXPECT_EQ(add_error(peer("PEER.EXAMPLE")), Kind::AlreadyExists);
  auto keyless = peer("keyless.example");
  keyless.key.reset();
  EXPECT_EQ(add_error(keyless), Kind::InvalidInput);

  auto listed = list_guild_peers(database_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (GuildPeer{"Peer.example", 9000, "dial.example", true, false, "", "note"}));

  const auto stored_key = text_of("SELECT hex(key_ciphertext) FROM guild_peers");
  GuildPeerInput change = peer("peer.EXAMPLE", 9100);
  change.key.reset();
  change.connect_host = " ";
  change.enabled = false;
  ASSERT_TRUE(update_guild_peer(database_, change));
  EXPECT_EQ(text_of("SELECT hex(key_ciphertext) FROM guild_peers"), stored_key) << "no key keeps the stored one";
  EXPECT_EQ(text_of("SELECT port || coalesce(connect_host, 'NULL') || enabled FROM guild_peers"), "9100NULL0");
  EXPECT_EQ(update_guild_peer(database_, peer("unknown.example")).error().kind, Kind::NotFound);
  EXPECT_EQ(update_guild_peer(database_, peer("bad name")).error().kind, Kind::InvalidInput);
  EXPECT_EQ(delete_guild_peer(database_, "unknown.example").error().kind, Kind::NotFound);
  ASSERT_TRUE(delete_guild_peer(database_, "PEER.example"));
  EXPECT_TRUE(list_guild_peers(database_)->empty());
}

TEST_F(GuildPeers, LinkedServersAndGuildPeersExcludeEachOther) {
  add("linked.example", 8888);
  EXPECT_EQ(add_error(peer("LINKED.example")), Kind::RegisteredAsLink);
  EXPECT_EQ(is_registered_as_link(database_, "Linked.Example"), true);
  EXPECT_EQ(is_registered_as_link(database_, "other.example"), false);
  ASSERT_TRUE(add_guild_peer(database_, peer("guild.example")));
  auto linked = links::add_linked_server(repo_, links::testing::server("GUILD.example", 1), true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, links::LinkedServerErrorKind::RegisteredAsGuild);
  // An update has no mirror check.
  exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) VALUES ('guild.example', 2, 1, x'')");
  EXPECT_TRUE(update_guild_peer(database_, peer("guild.example", 9001)));
  // A failed lookup counts as registered.
  exec("DROP TABLE linked_servers");
  EXPECT_EQ(is_registered_as_link(database_, "x.example"), true);
}

TEST_F(GuildPeers, AbbreviationIsCheckedAndWrittenOnlyWhenItChanges) {
  ASSERT_TRUE(add_guild_peer(database_, peer("peer.example")));
  exec("CREATE TABLE abbreviation_writes (n INTEGER); INSERT INTO abbreviation_writes VALUES (0);"
       "CREATE TRIGGER count_writes AFTER UPDATE OF remote_abbreviation ON guild_peers BEGIN "
       "UPDATE abbreviation_writes SET n = n + 1; END");
  ASSERT_TRUE(set_guild_peer_abbreviation(database_, "PEER.example", "JP"));
  EXPECT_EQ(text_of("SELECT remote_abbreviation FROM guild_peers"), "JP");
  ASSERT_TRUE(set_guild_peer_abbreviation(database_, "peer.example", "JP"));
  EXPECT_EQ(int_of("SELECT n FROM abbreviation_writes"), 1) << "the same value is not written";
  ASSERT_TRUE(set_guild_peer_abbreviation(database_, "peer.example", "a(b"));
  EXPECT_EQ(text_of("SELECT remote_abbreviation FROM guild_peers"), "") << "a bad abbreviation is stored empty";
  ASSERT_TRUE(set_guild_peer_abbreviation(database_, "unknown.example", "JP")) << "no row is success";
  EXPECT_EQ(int_of("SELECT n FROM abbreviation_writes"), 2);
}

TEST_F(GuildPeers, ListWithKeysDecryptsAndChecksEveryRow) {
  ASSERT_TRUE(add_guild_peer(database_, peer("b.example")));
  auto a = peer("a.example");
  const std::string key_a(40, 'a');
  a.key = bytes_of(key_a);
  ASSERT_TRUE(add_guild_peer(database_, a));
  ASSERT_TRUE(set_guild_peer_abbreviation(database_, "a.example", "AA"));
  auto listed = list_guild_peers_with_keys(database_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].hostname, "a.example");
  EXPECT_EQ((*listed)[0].key.view(), key_a);
  EXPECT_EQ((*listed)[0].remote_abbreviation, "AA");
  EXPECT_EQ((*listed)[1].key.view(), kKey);

  // A key that decrypts to 15 bytes, then a ciphertext too short to try.
  auto cipher = persistence::get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  auto short_key = persistence::encrypt_with_application_secret(*cipher, bytes_of(std::string(15, 's')));
  ASSERT_TRUE(short_key);
  {
    auto c = connect();
    auto statement = c.prepare("UPDATE guild_peers SET key_ciphertext = ?1 WHERE hostname = 'b.example'");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_blob(1, *short_key));
    ASSERT_TRUE(statement->run());
  }
  EXPECT_EQ(list_guild_peers_with_keys(database_).error().kind, Kind::InvalidStored);
  exec("UPDATE guild_peers SET key_ciphertext = zeroblob(11) WHERE hostname = 'b.example'");
  EXPECT_EQ(list_guild_peers_with_keys(database_).error().kind, Kind::Storage);
  exec("DELETE FROM guild_peers WHERE hostname = 'b.example'");
  exec_unchecked("UPDATE guild_peers SET port = 0");
  EXPECT_EQ(list_guild_peers(database_).error().kind, Kind::InvalidStored);
  EXPECT_EQ(list_guild_peers_with_keys(database_).error().kind, Kind::InvalidStored);
  exec_unchecked("UPDATE guild_peers SET port = 1, auto_reconnect = 2");
  EXPECT_EQ(list_guild_peers(database_).error().kind, Kind::InvalidStored);
}

// The mended race: both stores check the other and insert inside one
// BEGIN IMMEDIATE, so of two threads adding one host at once exactly one
// succeeds and the other is told the host is taken (never a storage error).
TEST_F(GuildPeers, OneHostAddedThroughBothStoresAtOnceIsRegisteredOnce) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string host = "race" + std::to_string(round) + ".example";
    std::barrier start(2);
    std::optional<links::LinkedServerResult<void>> as_link;
    std::optional<GuildPeerResult<void>> as_guild;
    std::thread link_thread([&] {
      start.arrive_and_wait();
      as_link.emplace(links::add_linked_server(repo_, links::testing::server(host, 8888), true));
    });
    std::thread guild_thread([&] {
      start.arrive_and_wait();
      as_guild.emplace(add_guild_peer(database_, peer(host)));
    });
    link_thread.join();
    guild_thread.join();
    ASSERT_NE(as_link->has_value(), as_guild->has_value()) << host;
    if (!*as_link) {
      EXPECT_EQ(as_link->error().kind, links::LinkedServerErrorKind::RegisteredAsGuild) << host;
    }
    if (!*as_guild) {
      EXPECT_EQ(as_guild->error().kind, Kind::RegisteredAsLink) << host;
    }
  }
  EXPECT_EQ(int_of("SELECT count(*) FROM linked_servers") + int_of("SELECT count(*) FROM guild_peers"), kRounds);
}

TEST(GuildPeerErrors, Texts) {
  EXPECT_EQ(describe(GuildPeerStoreError::of(Kind::Storage)), "guild peer storage failed");
  EXPECT_EQ(describe(GuildPeerStoreError::of(Kind::InvalidInput)), "guild peer settings are invalid");
  EXPECT_EQ(describe(GuildPeerStoreError::of(Kind::AlreadyExists)), "guild peer already exists");
  EXPECT_EQ(describe(GuildPeerStoreError::of(Kind::RegisteredAsLink)), "the server is registered as a link");
  EXPECT_EQ(describe(GuildPeerStoreError::of(Kind::NotFound)), "guild peer does not exist");
  EXPECT_EQ(describe(GuildPeerStoreError::of(Kind::InvalidStored)), "stored guild peer is invalid");
}

}  // namespace
}  // namespace brellix::guild
