#include "features/messaging/private_messages.h"

#include <gtest/gtest.h>

#include "features/command/level_names.h"
#include "features/messaging/private_message_services.h"
#include "messages_fixture.h"
#include "testkit/channels_fixture.h"
#include "registry/terminal_changes.h"
#include "registry/terminal_preferences.h"
#include "settings/store/settings_control.h"

namespace brellix::features {
namespace {

using message_testing::DatabaseFrame;
using Frames = std::vector<DatabaseFrame>;

constexpr std::uint64_t kMsgOff = 0x20000;

struct RecordingGuild : features::GuildPort {
  std::vector<std::string> relayed;
  bool take = true;
  bool guild_presence_resolves(std::string_view target) override { return target == "peeruser"; }
  runtime::Awaitable<bool> relay_private_message_to_guild(std::string_view sender, std::string_view target,
                                                          std::string text) override {
    relayed.push_back(std::string(sender) + " " + std::string(target) + " " + text);
    co_return take;
  }
};

struct RecordingRemote : RemoteUserDelivery {
  std::vector<std::string> seen;
  runtime::Awaitable<bool> deliver_to_remote_user(std::string name, std::uint16_t type, std::string payload) override {
    seen.push_back(name + " " + std::to_string(type) + " " + payload);
    co_return true;
  }
};

class PrivateMessagesTest : public testing::ChannelsTest {
 protected:
  void SetUp() override {
    ChannelsTest::SetUp();
    PrivateMessageServiceParts parts;
    parts.channels = lists_.channel;
    parts.queue_limiter = [this](std::string_view nick, bool exempt, bool counted) {
      limited.push_back(std::string(nick) + " exempt=" + std::to_string(exempt) + " counted=" + std::to_string(counted));
      return QueueRequestVerdict{limiter_verdict, 0};
    };
    services_.emplace(runtime(), std::move(parts));
  }
  void gate(bool enabled) {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    (*cell)->membership_gate_enabled = enabled;
  }
  Frames send(const message_testing::DatabaseTerminal& from, std::string_view payload,
              std::optional<features::CommandRuntime> with = std::nullopt) {
    // As the session hands it on: parsed, or nothing when it has no target.
    std::optional<protocol::PrivateMessage> message;
    if (auto parsed = protocol::parse_private_message({205, protocol::SharedBytes::copy_of(payload)})) {
      message = std::move(parsed).value();
    }
    PrivateMessageCommand command{from.key, std::move(message), protocol::Encoding::Cp932, std::nullopt};
    const features::CommandRuntime used = with ? *with : runtime();
    // As the command runs it: the first pass, then the rest only when it is left.
    auto step = start_private_message(used, command, &*services_);
    if (auto* start = std::get_if<PrivateMessageStart>(&step)) {
      step = run(finish_private_message(used, std::move(command), std::move(*start), &*services_, &remote_));
    }
    auto& result = std::get<MessageReplies>(step);
    EXPECT_TRUE(result.has_value());
    return result ? message_testing::split_database_frames(*result) : Frames{};
  }
  void muzzle(const message_testing::DatabaseTerminal& terminal) {
    ASSERT_TRUE(registry::set_terminal_muzzle_flag(*registry_, terminal.key, false, true));
  }

  // What the queue-request limiter was asked, and its verdict.
  std::vector<std::string> limited;
  std::uint8_t limiter_verdict = 0;
  std::optional<PrivateMessageServices> services_;
  RecordingRemote remote_;
};

TEST_F(PrivateMessagesTest, TextsThatAreNeitherDeliveredNorAnswered) {
  settings_->private_message_limit = 5;
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  for (std::string_view payload : {"bob", "bob    ", "bob \t ", "bob 123456", "bob {\\rtf1 x}", "\x81 hi"}) {
    EXPECT_EQ(send(alice, payload), Frames{}) << payload;
  }
  EXPECT_EQ(message_testing::drain_database(bob), Frames{});
  EXPECT_EQ(send(alice, "bob 12345"), Frames{});
  // The limit counts the text's bytes in the sender's encoding: two CP932
  // characters are four bytes here (six in UTF-8).
  EXPECT_EQ(send(alice, "bob \x82\xa0\x82\xa0"), Frames{});
  EXPECT_EQ(send(alice, "bob \x82\xa0\x82\xa0\x82\xa0"), Frames{});
  settings_->channel_rtf = true;
  EXPECT_EQ(send(alice, "bob {\\rtf"), Frames{});
  EXPECT_EQ(message_testing::drain_database(bob),
            (Frames{{205, "alice 12345"}, {205, "alice \x82\xa0\x82\xa0"}, {205, "alice {\\rtf"}}));
}

TEST_F(PrivateMessagesTest, QueueRequests) {
  auto leech = log_in("leech", registry::kLevelLeech);
  auto bob = log_in("bob", registry::kLevelUser);
  const std::string role = features::level_display_name(runtime(), 0);
  EXPECT_EQ(send(leech, "bob // WantQueue"),
            (Frames{{609, "bob // WantQueue"},
                    {404, "You are a " + role + ". This server does not allow " + role +
                              " users to queue transfers"}}));
  EXPECT_TRUE(limited.empty());

  // The short form passes the gate and the limiter and is delivered; a
  // target that watches the sender does not count it.
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, bob.key, "leech", "leech", 0).has_value());
  EXPECT_EQ(send(leech, "bob //WantQueue"), Frames{});
  EXPECT_EQ(limited, (std::vector<std::string>{"leech exempt=0 counted=0"}));
  EXPECT_EQ(message_testing::drain_database(bob), (Frames{{205, "leech //WantQueue"}}));

  // A blocking gate answers before the limiter is asked; a limiter verdict
  // ends the command, and a moderator is exempt.
  limited.clear();
  gate(true);
  auto outsider = member("outsider", registry::kLevelUser);
  EXPECT_EQ(send(outsider, "bob //WantQueue"), (Frames{{404, "Join a channel before searching or downloading."}}));
  EXPECT_TRUE(limited.empty());
  gate(false);
  auto mod = log_in("mod", registry::kLevelModerator);
  limiter_verdict = 1;
  EXPECT_EQ(send(mod, "bob // WantQueue"), Frames{});
  EXPECT_EQ(limited, (std::vector<std::string>{"mod exempt=1 counted=1"}));
  EXPECT_EQ(message_testing::drain_database(bob), Frames{});
}

TEST_F(PrivateMessagesTest, MuzzleMsgCloakAndIgnoreRules) {
  auto user = log_in("user", registry::kLevelUser, 0, protocol::Encoding::Cp932, 6);
  auto user_elsewhere = log_in("user", registry::kLevelUser, 0, protocol::Encoding::Cp932, 6);
  auto mod = log_in("mod", registry::kLevelModerator);
  auto plain = log_in("plain", registry::kLevelUser);
  auto hidden_one = log_in("hidden", registry::kLevelUser, kMsgOff, protocol::Encoding::Cp932, 7);
  auto hidden_two = log_in("hidden", registry::kLevelUser, kMsgOff, protocol::Encoding::Cp932, 7);
  auto half_one = log_in("half", registry::kLevelUser, kMsgOff, protocol::Encoding::Cp932, 8);
  auto half_two = log_in("half", registry::kLevelUser, 0, protocol::Encoding::Cp932, 8);
  auto cloaked = log_in("cloaked", registry::kLevelModerator);
  ASSERT_TRUE(registry::set_terminal_cloak(*registry_, cloaked.key, 1));
  auto ignorer = log_in("ignorer", registry::kLevelUser);
  ASSERT_TRUE(registry::add_ignored_name(*registry_, ignorer.key, "user", std::nullopt));
  ASSERT_TRUE(registry::add_ignored_name(*registry_, ignorer.key, "mod", std::nullopt));

  EXPECT_EQ(send(user, "hidden hi"), Frames{});
  // The sender's other terminal has its copy even so.
  EXPECT_EQ(message_testing::drain_database(user_elsewhere), (Frames{{205, "hidden hi"}}));
  EXPECT_EQ(message_testing::drain_database(hidden_one), Frames{});
  EXPECT_EQ(message_testing::drain_database(hidden_two), Frames{});
  EXPECT_EQ(send(user, "half hi"), Frames{});
  EXPECT_EQ(message_testing::drain_database(half_one), Frames{});
  EXPECT_EQ(message_testing::drain_database(half_two), (Frames{{205, "user hi"}}));

  // Cloaked moderators and ignorers look offline to users, not to moderators.
  EXPECT_EQ(send(user, "CLOAKED hi"), (Frames{{404, "user CLOAKED is not online"}}));
  EXPECT_EQ(send(user, "ignorer hi"), (Frames{{404, "user ignorer is not online"}}));
  EXPECT_EQ(send(mod, "cloaked hi"), Frames{});
  EXPECT_EQ(send(mod, "ignorer hi"), Frames{});
  EXPECT_EQ(message_testing::drain_database(cloaked), (Frames{{205, "mod hi"}}));
  EXPECT_EQ(message_testing::drain_database(ignorer), (Frames{{205, "mod hi"}}));

  // A muzzled user reaches moderators only.
  muzzle(user);
  EXPECT_EQ(send(user, "plain hi"), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(send(user, "hidden hi"), Frames{});
  EXPECT_EQ(send(user, "mod hi"), Frames{});
  EXPECT_EQ(message_testing::drain_database(plain), Frames{});
  EXPECT_EQ(message_testing::drain_database(mod), (Frames{{205, "user hi"}}));
}

TEST_F(PrivateMessagesTest, MessagesToOneselfAndRemoteUsers) {
  auto one = log_in("me", registry::kLevelUser, 0, protocol::Encoding::Cp932, 9);
  auto two = log_in("me", registry::kLevelUser, 0, protocol::Encoding::Cp932, 9);
  EXPECT_EQ(send(one, "me hello"), Frames{});
  EXPECT_EQ(message_testing::drain_database(one), (Frames{{205, "me hello"}}));
  EXPECT_EQ(message_testing::drain_database(two), (Frames{{205, "me hello"}}));

  registry::RemoteUserRecord record;
  record.nick = "faraway";
  record.level = 1;
  record.link_generation = 3;
  record.route_id = 5;
  ASSERT_TRUE(remote_users_->register_remote_user(record));
  ASSERT_TRUE(remote_users_->set_link_owner(5, registry::LinkOwner{"peer", "alias", 3, 0}).has_value());
  EXPECT_EQ(send(one, "faraway hello there"), Frames{});
  EXPECT_EQ(remote_.seen, (std::vector<std::string>{"faraway 205 me hello there"}));
}

TEST_F(PrivateMessagesTest, UnknownTargetsGoToTheGuildOrTheOfflineStore) {
  auto alice = log_in("alice", registry::kLevelUser);
  settings_->message_service = false;
  EXPECT_EQ(send(alice, "Nobody hi"), (Frames{{404, "user Nobody is not online"}}));

  settings_->message_service = true;
  const Frames stored_reply = send(alice, "Nobody hi");
  ASSERT_EQ(stored_reply.size(), 2u);
  EXPECT_EQ(stored_reply[0], (DatabaseFrame{404, "user Nobody is not online"}));
  EXPECT_EQ(stored_reply[1], (DatabaseFrame{205, "MsgServ Message stored."}));
  // The spaced queue request is never stored.
  EXPECT_EQ(send(alice, "Nobody // WantQueue"), (Frames{{404, "user Nobody is not online"}}));

  auto guild = std::make_shared<RecordingGuild>();
  auto with_guild = runtime();
  with_guild.guild = guild;
  EXPECT_EQ(send(alice, "peeruser hi", with_guild), Frames{});
  guild->take = false;
  EXPECT_EQ(send(alice, "peeruser again", with_guild), (Frames{{404, "user peeruser is not online"}}));
  EXPECT_EQ(guild->relayed, (std::vector<std::string>{"alice peeruser hi", "alice peeruser again"}));
  muzzle(alice);
  EXPECT_EQ(send(alice, "peeruser hi", with_guild), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(guild->relayed.size(), 2u);
}

}  // namespace
}  // namespace brellix::features
