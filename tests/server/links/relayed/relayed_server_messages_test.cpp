// What linked servers send about accounts and their users' dealings with
// this server: 8020 account synchronisation (the store's four answers, the
// terminals that follow them, the Console refusal), 8028 channel notices,
// 8034 reply lines, 750 user pings and the 10120 server ping.
#include <gtest/gtest.h>

#include "features/command/session_texts.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/registration.h"
#include "protocol/link_payloads.h"
#include "channels/channel_attributes.h"
#include "relayed_fixture.h"
#include "settings/store/legacy_config_vars.h"
#include "settings/store/snapshot_load.h"
#include "server/links/link_table_fixture.h"

namespace brellix::links::relayed::testing {
namespace {

using Kind = LinkOriginKind;
using Out = LinkHandlerOutcome;

// A set user-mode bit turns its notices off.
constexpr std::uint64_t kNoPing = 0x2000000;

class RelayedServerMessagesTest : public RelayedHandlerTest {
 protected:
  void SetUp() override {
    RelayedHandlerTest::SetUp();
    reset_links();
    peer_.emplace(synchronized_link("peer", kRoute, kGeneration));
    remote("far_user", 1);
    rebuild_handler();
  }

  void rebuild_handler() {
    auto ctx = context();
    ctx.link_settings = [this] { return link_settings_; };
    ctx.legacy_config = legacy_;
    handler_ = make_link_message_handler(std::move(ctx));
  }

  std::vector<links::testing_support::Sent> sent_to_peer() {
    std::vector<links::testing_support::Sent> sent;
    while (auto item = peer_->try_receive()) {
      sent.push_back({item->message_type, std::string(item->frame.view()), item->generation});
    }
    return sent;
  }

  static std::string account_sync(std::string_view nick, std::string_view password, int level,
                                  std::uint64_t last_seen, int state_bits = 0) {
    return std::string(nick) + " " + persistence::slavanap_encode_password(password) + " " + std::to_string(level) +
           " 3 4 0 " + std::to_string(last_seen) + " " + std::to_string(state_bits);
  }

  // An account as a link made it: credential "linkpw", last seen 100.
  void stored_account(std::string_view nick, int level, std::string_view password = "linkpw",
                      std::int64_t last_seen = 100) {
    persistence::LinkedUserRecord record;
    record.username = std::string(nick);
    record.password = persistence::slavanap_encode_password(password);
    record.password_encoded = true;
    record.level = level;
    record.last_seen = last_seen;
    ASSERT_TRUE(persistence::register_link_synced_account(*database_, record, true));
  }

  std::optional<std::int64_t> stored_level(std::string_view nick) {
    auto found = persistence::find_registered_user_by_key(*database_, registry::name_key(nick));
    EXPECT_TRUE(found);
    if (!found || !*found) return std::nullopt;
    return (*found)->level;
  }

  settings::LinkSettings link_settings_;
  std::shared_ptr<const settings::LegacyConfigContext> legacy_;
  std::optional<LinkOutboundReceiver> peer_;
};

TEST_F(RelayedServerMessagesTest, AccountSyncFollowsTheStoreAndRefusesConsole) {
  link_settings_.accept_remote_users = false;
  rebuild_handler();
  struct Case {
    Kind kind;
    std::string payload;
    Out expected;
    std::optional<std::int64_t> level;  // stored afterwards; none: no account
  };
  const Case cases[] = {
      // Console is never taken from a link, whatever the stamp.
      {Kind::Wrapped, account_sync("root", "pw", 5, 50), Out::Refused, std::nullopt},
      // A plain user is not created while remote users are not accepted,
      // yet the statement travels on.
      {Kind::Wrapped, account_sync("plain", "pw", 1, 50), Out::Handled, std::nullopt},
      {Kind::Direct, account_sync("plain", "pw", 1, 50), Out::NotPassedOn, std::nullopt},
      // A muzzled user or another level is created.
      {Kind::Wrapped, account_sync("muzzled", "pw", 1, 50, 1), Out::Handled, 1},
      {Kind::Direct, account_sync("mod", "pw", 2, 50), Out::NotPassedOn, 2},
      // Same stamp and credential: accepted, nothing changes.
      {Kind::Wrapped, account_sync("mod", "pw", 3, 50), Out::Handled, 2},
      {Kind::Wrapped, "short 1 2", Out::Refused, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle(c.kind, 8020, c.payload), c.expected) << c.payload;
    const auto nick = c.payload.substr(0, c.payload.find(' '));
    EXPECT_EQ(stored_level(nick), c.level) << c.payload;
  }
  EXPECT_TRUE(sent_to_peer().empty());
}

TEST_F(RelayedServerMessagesTest, ExtendedAccountSyncNeedsTheSwitchPlainOneDoesNot) {
  {
    auto table = links_->table->blocking_lock();
    table->find("peer")->dialect = LinkDialect::Brellix;
  }
  const auto extended = account_sync("ext", "pw", 2, 50) + " brellix-ext1 ext@example.org";
  EXPECT_EQ(handle(Kind::Direct, 8020, extended), Out::NotPassedOn);
  EXPECT_EQ(stored_level("ext"), std::nullopt);
  EXPECT_EQ(handle(Kind::Direct, 8020, account_sync("ext", "pw", 2, 50)), Out::NotPassedOn);
  EXPECT_EQ(stored_level("ext"), 2);
}

TEST_F(RelayedServerMessagesTest, OlderAccountSendsTheStoredOneBack) {
  stored_account("alice", 2, "linkpw", 100);
  EXPECT_EQ(handle(Kind::Wrapped, 8020, account_sync("alice", "oldpw", 3, 40)), Out::NotPassedOn);
  EXPECT_EQ(stored_level("alice"), 2);
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 8003);
  EXPECT_NE(sent[0].payload.find("alice " + persistence::slavanap_encode_password("linkpw") + " 2 "),
            std::string::npos);
}

TEST_F(RelayedServerMessagesTest, NewerPasswordClosesTheTerminalsAndTravelsEverywhere) {
  stored_account("alice", 1, "loginpw1", 100);
  auto alice = log_in("alice", 1);
  EXPECT_EQ(handle(Kind::Wrapped, 8020, account_sync("alice", "changed", 1, 200)), Out::NotPassedOn);
  EXPECT_NE(frames_with(alice, "You were killed by server 7.").size(), 0u);
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].payload.find(persistence::slavanap_encode_password("changed")), std::string::npos);
  auto matched = persistence::match_link_credential(*database_, "alice", persistence::slavanap_encode_password("changed"));
  ASSERT_TRUE(matched);
  EXPECT_TRUE(*matched);
}

TEST_F(RelayedServerMessagesTest, HigherSyncedLevelRaisesTheOnlineUserOnce) {
  stored_account("alice", 0, "loginpw1", 100);
  auto alice = log_in("alice", 0);
  auto watcher = log_in("watcher", 3);
  EXPECT_EQ(handle(Kind::Wrapped, 8020, account_sync("alice", "loginpw1", 1, 200)), Out::Handled);
  EXPECT_EQ(frames_with(alice, "Server 7 set your user level to User (1).").size(), 1u);
  EXPECT_EQ(frames_with(watcher, "7 set alice to level 1 (User)").size(), 1u);
  auto snapshot = registry_->snapshot_session(alice.key);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->identity().level, 1);
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 8003);
  EXPECT_NE(sent[0].payload.find("8015"), std::string::npos);
  EXPECT_NE(sent[0].payload.find("404 7 7 set alice to level 1 (User)"), std::string::npos);

  // The same level again announces nothing.
  EXPECT_EQ(handle(Kind::Wrapped, 8020, account_sync("alice", "loginpw1", 1, 300)), Out::Handled);
  EXPECT_TRUE(frames_with(alice, "set your user level").empty());
  EXPECT_TRUE(sent_to_peer().empty());
}

TEST_F(RelayedServerMessagesTest, ChannelNoticeReachesLocalMembersOnlyFromAnEnvelope) {
  channels::LinkedChannelDefinition chat{1, "#c", "t", std::nullopt, channels::kModeRegistered, 50, false};
  ASSERT_TRUE(channels::install_registered_channel(lists_.channel, 1, chat));
  auto bob = member("bob", 1);
  enter(bob, "#c");
  drain_database(bob);
  EXPECT_EQ(handle(Kind::Direct, 8028, "#c \"hello all\""), Out::NotPassedOn);
  EXPECT_TRUE(drain_database(bob).empty());
  EXPECT_EQ(handle(Kind::Wrapped, 8028, "#c \"hello all\""), Out::NotPassedOn);
  auto frames = drain_database(bob);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 403);
  EXPECT_EQ(frames[0].payload, "#c Server hello all");
  EXPECT_EQ(handle(Kind::Wrapped, 8028, "#nowhere hi"), Out::NotPassedOn);
  EXPECT_EQ(handle(Kind::Wrapped, 8028, std::string(33, 'c') + " hi"), Out::Refused);
  EXPECT_EQ(handle(Kind::Wrapped, 8028, ""), Out::Refused);
}

TEST_F(RelayedServerMessagesTest, ReplyLinesReachEveryTerminalAsServerOrChannelText) {
  auto first = log_in("alice", 1, 0, protocol::Encoding::Cp932, 5);
  auto second = log_in("alice", 1, 0, protocol::Encoding::Utf8, 5);
  EXPECT_EQ(handle(Kind::Direct, 8034, "alice 1 max_clones = 5"), Out::NotPassedOn);
  for (auto* terminal : {&first, &second}) {
    auto frames = drain_database(*terminal);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 404);
    EXPECT_EQ(frames[0].payload, "max_clones = 5");
  }
  EXPECT_EQ(handle(Kind::Routed, 8034, "alice #room \x82\xa0"), Out::NotPassedOn);
  auto cp932 = drain_database(first);
  auto utf8 = drain_database(second);
  ASSERT_EQ(cp932.size(), 1u);
  ASSERT_EQ(utf8.size(), 1u);
  EXPECT_EQ(cp932[0].type, 403);
  EXPECT_EQ(cp932[0].payload, "#room \x82\xa0");
  EXPECT_EQ(utf8[0].payload, "#room \xe3\x81\x82");
  // Unknown users and two fields change nothing.
  EXPECT_EQ(handle(Kind::Direct, 8034, "nobody 1 x"), Out::NotPassedOn);
  EXPECT_EQ(handle(Kind::Direct, 8034, "alice 1"), Out::NotPassedOn);
  EXPECT_TRUE(drain_database(first).empty());
  EXPECT_TRUE(sent_to_peer().empty());
}

TEST_F(RelayedServerMessagesTest, UserPingIsAnsweredAlongTheUsersOwnLink) {
  EXPECT_EQ(handle(Kind::Direct, 750, "far_user "), Out::NotPassedOn);
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 8100);
  auto parsed = protocol::parse_8100(protocol::Message{8100, protocol::SharedBytes::copy_of(sent[0].payload)}, 2048);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->addressee.view(), "far_user");
  EXPECT_EQ(parsed->inner_type, 750);
  EXPECT_EQ(parsed->inner_payload.view(), "");
  // A user of another link, or a misspelt one, gets nothing.
  remote("elsewhere", 1, {}, 9);
  EXPECT_EQ(handle(Kind::Direct, 750, "elsewhere hi"), Out::NotPassedOn);
  EXPECT_EQ(handle(Kind::Direct, 750, "FAR_USER hi"), Out::NotPassedOn);
  EXPECT_TRUE(sent_to_peer().empty());
}

TEST_F(RelayedServerMessagesTest, ServerPingGoesBackToItsStarterAndReportsWhenHome) {
  // Started by the peer itself: straight back, unchanged.
  EXPECT_EQ(handle(Kind::Direct, 10120, "7 12345"), Out::NotPassedOn);
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 10120);
  EXPECT_EQ(sent[0].payload, "7 12345");
  // A third server's ping, a single field, an envelope: not sent on.
  EXPECT_EQ(handle(Kind::Direct, 10120, "9 12345"), Out::Refused);
  EXPECT_EQ(handle(Kind::Direct, 10120, "7"), Out::Refused);
  EXPECT_EQ(handle(Kind::Wrapped, 10120, "7 12345"), Out::Fatal);
  EXPECT_TRUE(sent_to_peer().empty());

  // Our own ping (route 1) comes home: operators following PING hear it.
  auto op = log_in("op", 2);
  auto quiet = log_in("quiet", 2, kNoPing);
  const auto sent_at = features::now_millis_nonzero() - 1500;
  EXPECT_EQ(handle(Kind::Direct, 10120, "1 " + std::to_string(sent_at)), Out::NotPassedOn);
  auto pongs = frames_with(op, "Pong from server peer.example [");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_TRUE(drain_database(quiet).empty());
  EXPECT_EQ(handle(Kind::Direct, 10120, "1 0"), Out::Refused);

  // A user's pingall, asked in a channel and without one.
  auto alice = log_in("alice", 1);
  EXPECT_EQ(handle(Kind::Direct, 10120, "1 " + std::to_string(sent_at) + " pingall alice #room"), Out::NotPassedOn);
  auto in_channel = frames_with(alice, "#room Server Pong from peer.example: 1.");
  ASSERT_EQ(in_channel.size(), 1u);
  EXPECT_EQ(in_channel[0].type, 403);
  EXPECT_EQ(handle(Kind::Direct, 10120, "1 " + std::to_string(sent_at) + " pingall alice "), Out::NotPassedOn);
  auto plain = frames_with(alice, "Server Pong from peer.example: 1.");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].type, 404);
  EXPECT_EQ(handle(Kind::Direct, 10120, "1 " + std::to_string(sent_at) + " pingall nobody "), Out::Refused);
}

TEST_F(RelayedServerMessagesTest, ServerVariablesAreListedReadAndChangedByEliteOnly) {
  ASSERT_TRUE(settings::load_or_bootstrap_settings_snapshot(*database_, "srv"));
  auto legacy = std::make_shared<settings::LegacyConfigContext>();
  legacy->database = *database_;
  legacy_ = legacy;
  rebuild_handler();
  remote("far_elite", 4);
  remote("far_admin", 3);
  const std::string server = "srv";
  struct Case {
    std::string payload;
    std::vector<std::string> replies;  // 8034 payloads
  };
  const Case cases[] = {
      {"far_admin #chan no_such", {"far_admin #chan " + server + " No such variable."}},
      {"far_admin 1 max_clones 5", {"far_admin 1 " + server + " Access denied."}},
      {"far_elite 1 max_clones=5", {"far_elite 1 " + server + " changed max_clones to 5"}},
      {"far_elite 1 MAX_CLONES", {"far_elite 1 " + server + " max_clones = 5"}},
      {"far_elite 1 max_clones many", {"far_elite 1 " + server + " Invalid value."}},
      // A misspelt actor gets nothing at all.
      {"FAR_ELITE 1 max_clones 7", {}},
      {"far_elite", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle(Kind::Wrapped, 8033, c.payload), Out::NotPassedOn) << c.payload;
    std::vector<std::string> replies;
    for (auto& sent : sent_to_peer()) {
      EXPECT_EQ(sent.type, 8034) << c.payload;
      replies.push_back(sent.payload);
    }
    EXPECT_EQ(replies, c.replies) << c.payload;
  }
  // The listing: one row per readable variable, each for the actor.
  EXPECT_EQ(handle(Kind::Direct, 8033, "far_user 1"), Out::NotPassedOn);
  auto rows = sent_to_peer();
  EXPECT_GE(rows.size(), 17u);
  for (const auto& row : rows) EXPECT_TRUE(row.payload.starts_with("far_user 1 " + server + " ")) << row.payload;
}

}  // namespace
}  // namespace brellix::links::relayed::testing
