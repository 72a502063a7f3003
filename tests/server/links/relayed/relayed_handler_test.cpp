// The relayed-message job: dispatch by type and origin kind with every
// outcome, the actor checks, private messages, channel text and the server
// ban family, driven through handle_message over real registries.
#include "links/relayed/relayed_handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "channels/channel_attributes.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/accounts/registration.h"
#include "relayed_fixture.h"

namespace brellix::links::relayed::testing {

namespace {

using Kind = LinkOriginKind;
using Out = LinkHandlerOutcome;

class DispatchTest : public RelayedHandlerTest {
 protected:
  void SetUp() override {
    RelayedHandlerTest::SetUp();
    remote("far_user", 1);
    remote("far_mod", 2);
    remote("other_mod", 2, {}, 8);
    remote("stale_mod", 2, {}, kRoute, 10);
    remote("far_leech", 0);
  }
};

TEST_F(DispatchTest, EachTypeAndOriginKindEndsWithItsOutcome) {
  struct Case {
    Kind kind;
    std::uint16_t type;
    std::string_view payload;
    Out expected;
    std::string_view line;  // a line the job writes; empty: none of this subsystem
  };
  const Case cases[] = {
      {Kind::Direct, 642, "a b", Out::Fatal, ""},
      {Kind::Wrapped, 642, "a b", Out::Fatal, ""},
      {Kind::Direct, 10206, "a b", Out::Handled, "BRELLIX_LINK_SHARE_DROPPED error_id=invalid-command-route"},
      {Kind::Wrapped, 9999, "a b", Out::Handled, "BRELLIX_LINK_SHARE_DROPPED error_id=invalid-command-route"},
      {Kind::Wrapped, 205, "far_user alice hi", Out::Refused,
       "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=broadcast-route"},
      {Kind::Direct, 205, "far_user", Out::Refused, "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields"},
      {Kind::Direct, 205, "far_user  hi", Out::Refused,
       "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields"},
      {Kind::Direct, 205, "far_user \x81 hi", Out::Refused,
       "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=target-encoding"},
      {Kind::Wrapped, 750, "far_user srv", Out::NotPassedOn, ""},
      {Kind::Wrapped, 8002, "alice #c", Out::NotPassedOn, ""},
      {Kind::Wrapped, 8034, "far_user x", Out::NotPassedOn, ""},
      {Kind::Direct, 8028, "#c hi", Out::NotPassedOn, ""},
      {Kind::Routed, 8028, "#c hi", Out::NotPassedOn, ""},
      {Kind::Routed, 8020, "x", Out::Fatal, ""},
      // A user's details from an envelope reach the remote-user table's step.
      {Kind::Wrapped, 8017, "far_user 1 2 3", Out::Handled, "BRELLIX_LINKED_USER_UPDATE_DEGRADED link-payload"},
      {Kind::Wrapped, 703, "far_user", Out::Handled, "BRELLIX_DATA_PORT_CHANGE_DEGRADED link-payload"},
      // Only text, emotes and invitations travel outside an envelope.
      {Kind::Direct, 612, "far_mod someone", Out::Refused, ""},
      {Kind::Routed, 10207, "far_mod #c", Out::Refused, ""},
      // The actor checks of forwarded operator commands.
      {Kind::Wrapped, 610, "far_user target", Out::Handled, ""},
      {Kind::Wrapped, 610, "ghost target", Out::Fatal, ""},
      {Kind::Wrapped, 610, "FAR_MOD target", Out::Fatal, ""},
      {Kind::Wrapped, 610, "far_mod ", Out::Fatal, ""},
      {Kind::Wrapped, 610, "far_mod", Out::Fatal, ""},
      {Kind::Wrapped, 610, "other_mod target", Out::Fatal, ""},
      {Kind::Wrapped, 610, "stale_mod target", Out::Fatal, ""},
      {Kind::Wrapped, 610, "\x81 target", Out::Refused, ""},
      {Kind::Wrapped, 628, "far_mod hello all", Out::Handled,
       "BRELLIX_LINK_PRIVILEGED_BROADCAST_DROPPED error_id=insufficient-level message_type=628 origin=7 generation=11"},
      {Kind::Wrapped, 10200, "far_mod", Out::Fatal, ""},
      // The sender check of user-to-user messages: never in an envelope.
      {Kind::Wrapped, 203, "far_user alice file.mp3", Out::Fatal, ""},
      {Kind::Wrapped, 619, "far_user alice file.mp3 3", Out::Fatal, ""},
      {Kind::Wrapped, 640, "far_user alice", Out::Fatal, ""},
      {Kind::Direct, 608, "FAR_USER alice file.mp3", Out::Refused, ""},
      {Kind::Routed, 500, "other_mod alice file.mp3", Out::Refused, ""},
      {Kind::Direct, 203, "far_user alice", Out::Refused, ""},
      {Kind::Direct, 203, "far_user alice \x81", Out::Refused, ""},
      {Kind::Direct, 203, "far_leech alice \x81", Out::Handled, ""},  // the broker refuses a Leech itself
      {Kind::Direct, 619, "far_user alice \x81", Out::Handled, ""},
      // The channel routine's own checks: silent refusals.
      {Kind::Direct, 402, "far_user", Out::Refused, ""},
      {Kind::Direct, 402, " far_user #c hi", Out::Refused, ""},
      {Kind::Direct, 402, "FAR_USER #c hi", Out::Refused, ""},
      {Kind::Direct, 402, "other_mod #c hi", Out::Refused, ""},
      {Kind::Direct, 402, "far_user #nowhere hi", Out::Refused, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(c.kind, c.type, c.payload), c.expected)
        << c.type << " kind " << static_cast<int>(c.kind) << " \"" << c.payload << "\"";
    const auto lines = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(lines.find("BRELLIX_LINK_"), std::string::npos) << c.type << ": " << lines;
    } else {
      EXPECT_NE(lines.find(c.line), std::string::npos) << c.type << ": " << lines;
    }
  }
}

TEST_F(RelayedHandlerTest, PrivateMessageReachesTheLocalUserFromItsOwnLinkOnly) {
  auto alice = log_in("alice", 1);
  remote("far_user", 1);
  remote("elsewhere", 1, {}, 8);

  // A quoted text loses its quotes; an unquoted one arrives whole.
  EXPECT_EQ(handle(Kind::Direct, 205, "far_user alice \"hello there\""), Out::NotPassedOn);
  EXPECT_EQ(handle(Kind::Direct, 205, "far_user alice good day to you"), Out::NotPassedOn);
  EXPECT_EQ(drain_database(alice), (std::vector<DatabaseFrame>{{205, "far_user hello there"}, {205, "far_user good day to you"}}));
  EXPECT_EQ(handle(Kind::Routed, 205, "far_user alice"), Out::NotPassedOn);
  EXPECT_EQ(drain_database(alice), (std::vector<DatabaseFrame>{{205, "far_user "}}));

  // A sender that another link owns is dropped without a word.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(handle(Kind::Direct, 205, "elsewhere alice hi"), Out::NotPassedOn);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("BRELLIX_LINK_PRIVATE"), std::string::npos);
  EXPECT_TRUE(drain_database(alice).empty());
}

TEST_F(RelayedHandlerTest, ChannelTextReachesMembersOnlyInChannelsTheActorIsIn) {
  channels::LinkedChannelDefinition chat{1, "#Chat", "t", std::nullopt, channels::kModeRegistered, 50, false};
  ASSERT_TRUE(channels::install_registered_channel(lists_.channel, 1, chat));
  auto local = member("local", 1);
  enter(local, "#Chat");
  drain_database(local);
  remote("far_user", 1, {"#chat"});
  remote("outsider", 1, {"#other"});

  // The actor record lists the channel in another letter case: delivered.
  EXPECT_EQ(handle(Kind::Direct, 402, "far_user #Chat hello all"), Out::Handled);
  EXPECT_EQ(frames_with(local, "hello all").size(), 1u);
  EXPECT_EQ(handle(Kind::Routed, 824, "far_user #Chat \"waves\""), Out::Handled);
  EXPECT_EQ(frames_with(local, "waves").size(), 1u);

  EXPECT_EQ(handle(Kind::Direct, 402, "outsider #Chat sneaky"), Out::Refused);
  EXPECT_EQ(handle(Kind::Direct, 402, "far_user " + std::string(33, 'c') + " x"), Out::Refused);
  EXPECT_EQ(handle(Kind::Direct, 824, "far_user "), Out::Refused);  // an empty channel name
  EXPECT_TRUE(frames_with(local, "sneaky").empty());
}

TEST_F(RelayedHandlerTest, FilenameBlockRulesFollowTheSyncSwitch) {
  auto blocks = persistence::empty_filename_block_list(*database_);
  bool sync = false;
  auto with_blocks = context();
  with_blocks.filename_blocks = blocks;
  with_blocks.block_sync = [&sync] { return sync; };
  handler_ = make_link_message_handler(std::move(with_blocks));
  auto rules = [&] {
    auto state = blocks.state->lock();
    std::vector<std::string> texts;
    for (const auto& rule : (*state)->rules) texts.push_back(rule.text);
    return texts;
  };

  EXPECT_EQ(handle(Kind::Wrapped, 8032, "warez"), Out::Handled);
  EXPECT_TRUE(rules().empty());
  sync = true;
  EXPECT_EQ(handle(Kind::Wrapped, 8032, "warez"), Out::Handled);
  EXPECT_EQ(handle(Kind::Direct, 8032, "crack"), Out::NotPassedOn);
  EXPECT_EQ(handle(Kind::Routed, 8032, "keygen"), Out::NotPassedOn);
  EXPECT_EQ(rules(), (std::vector<std::string>{"warez", "crack"}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(handle(Kind::Wrapped, 8032, "\x82\xa0"), Out::Handled);  // one double-byte character
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "BRELLIX_FILENAME_BLOCKLIST_REJECTED link single-character-rule"),
            std::string::npos);
  EXPECT_EQ(handle(Kind::Wrapped, 8031, ""), Out::Handled);
  EXPECT_TRUE(rules().empty());
}

class RelayedBanTest : public RelayedHandlerTest {
 protected:
  std::optional<persistence::BanEntry> ban_of(std::string_view mask) {
    auto found = persistence::find_ban_by_mask(*database_, mask);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
};

TEST_F(RelayedBanTest, BansTakeTheLinkDialectsDefaultAndNeedAModerator) {
  remote("far_mod", 2);
  remote("far_user", 1);
  add_link("old", 12, LinkDialect::Tolvane);
  remote("old_mod", 2, {}, 9, 12);

  EXPECT_EQ(handle(Kind::Wrapped, 612, "far_mod BadUser"), Out::Handled);
  auto ban = ban_of("baduser!*");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->expires_at - ban->banned_at, 2'678'400);
  EXPECT_EQ(ban->reason, "n/a");
  EXPECT_EQ(ban->admin, "far_mod");

  EXPECT_EQ(handle(Kind::Wrapped, 612, "old_mod weekly", 9, 12), Out::Handled);
  ban = ban_of("weekly!*");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->expires_at - ban->banned_at, 604'800);

  EXPECT_EQ(handle(Kind::Wrapped, 8116, "far_mod forever 0 \"for good\""), Out::Handled);
  ban = ban_of("forever!*");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->expires_at, 0);
  EXPECT_EQ(ban->reason, "for good");

  // A User's ban, a plain frame and a too short duration store nothing.
  EXPECT_EQ(handle(Kind::Wrapped, 612, "far_user victim"), Out::Handled);
  EXPECT_EQ(handle(Kind::Direct, 612, "far_mod victim"), Out::Refused);
  EXPECT_EQ(handle(Kind::Wrapped, 8116, "far_mod victim 30"), Out::Handled);
  EXPECT_FALSE(ban_of("victim!*"));

  EXPECT_EQ(handle(Kind::Wrapped, 614, "far_mod baduser sorry"), Out::Handled);
  EXPECT_FALSE(ban_of("baduser!*"));
  EXPECT_EQ(handle(Kind::Wrapped, 8117, "far_mod weekly 0 relented"), Out::Handled);
  ban = ban_of("weekly!*");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->expires_at, 0);
  EXPECT_EQ(ban->reason, "relented");
}

class RelayedOperatorTest : public RelayedHandlerTest {
 protected:
  void SetUp() override {
    RelayedHandlerTest::SetUp();
    remote("far_mod", 2);
    remote("far_admin", 3);
    remote("far_user", 1);
  }
  void add_account_with_password(std::string name, std::string password) {
    persistence::AccountRegistration request;
    request.username = std::move(name);
    request.level = 1;
    request.password = std::move(password);
    request.new_id[0] = 0x42;
    request.created_by = "test";
    request.last_set_by = "test";
    ASSERT_TRUE(persistence::register_account(*database_, request));
  }
  bool password_verifies(std::string_view name, std::string_view password) {
    auto verified = run(login_auth_->verify_account_password(name, password));
    return verified && *verified;
  }
};

TEST_F(RelayedOperatorTest, KillAndLevelChangeActOnlyForAnOperatorAboveTheTarget) {
  auto bob = log_in("bob", 1);
  auto boss = log_in("boss", 3);

  EXPECT_EQ(handle(Kind::Wrapped, 610, "far_user bob go"), Out::Handled);
  EXPECT_EQ(handle(Kind::Wrapped, 610, "far_mod boss go"), Out::Handled);
  EXPECT_FALSE(bob.outbound.try_receive());
  EXPECT_FALSE(boss.outbound.try_receive());

  EXPECT_EQ(handle(Kind::Wrapped, 610, "far_mod bob \"be nice\""), Out::Handled);
  EXPECT_TRUE(bob.outbound.try_receive());  // the notice that closes the terminal

  // A Moderator may not raise anybody to its own level; an Admin may.
  auto carol = log_in("carol", 1);
  EXPECT_EQ(handle(Kind::Wrapped, 606, "far_mod carol moderator"), Out::Handled);
  EXPECT_EQ(handle(Kind::Wrapped, 606, "far_admin carol"), Out::Handled);  // no level word
  EXPECT_EQ(std::count(live_->calls.begin(), live_->calls.end(), "terminal 2"), 0);
  EXPECT_EQ(handle(Kind::Wrapped, 606, "far_admin carol moderator"), Out::Handled);
  EXPECT_EQ(std::count(live_->calls.begin(), live_->calls.end(), "terminal 2"), 1);
}

TEST_F(RelayedOperatorTest, RegistrationTravelsOnOnlyWhenMadeHere) {
  EXPECT_EQ(handle(Kind::Wrapped, 10200, "far_mod newbie secret1"), Out::Handled);
  EXPECT_TRUE(password_verifies("newbie", "secret1"));
  EXPECT_EQ(handle(Kind::Wrapped, 10200, "far_mod newbie other22"), Out::NotPassedOn);  // exists already
  EXPECT_TRUE(password_verifies("newbie", "secret1"));
  EXPECT_EQ(handle(Kind::Wrapped, 10200, "far_user plain secret1"), Out::Handled);  // below Moderator
  EXPECT_FALSE(password_verifies("plain", "secret1"));
}

TEST_F(RelayedOperatorTest, OwnPasswordReachesTheAccountOnlyWhenTheRemoteUserProvedIt) {
  add_account_with_password("alice", "oldpass1");
  registry::RemoteUserRecord impostor;
  impostor.nick = "alice";
  impostor.level = 1;
  impostor.route_id = kRoute;
  impostor.link_generation = kGeneration;
  impostor.credential = registry::make_secret(persistence::slavanap_encode_password("guessed"));
  ASSERT_TRUE(remote_users_->register_remote_user(impostor));

  // A guest of the linked server under the account's name: only its own
  // remote credential changes.
  EXPECT_EQ(handle(Kind::Wrapped, 701, "alice takeover"), Out::Handled);
  EXPECT_TRUE(password_verifies("alice", "oldpass1"));
  EXPECT_FALSE(password_verifies("alice", "takeover"));
  auto record = remote_users_->lookup_remote_user("alice");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->credential->view(), persistence::slavanap_encode_password("takeover"));

  // The account's holder, whose announced credential is the account's own.
  ASSERT_EQ(remote_users_->replace_remote_user_credential("alice", {kGeneration, kRoute},
                                                          persistence::slavanap_encode_password("oldpass1")),
            1);
  EXPECT_EQ(handle(Kind::Wrapped, 701, "alice newpass2"), Out::Handled);
  EXPECT_TRUE(password_verifies("alice", "newpass2"));

  // Control bytes and over-long passwords change nothing.
  EXPECT_EQ(handle(Kind::Wrapped, 701, "alice bad\tpass"), Out::Handled);
  EXPECT_EQ(handle(Kind::Wrapped, 701, "alice " + std::string(1025, 'x')), Out::Handled);
  EXPECT_TRUE(password_verifies("alice", "newpass2"));
}

}  // namespace
}  // namespace brellix::links::relayed::testing
