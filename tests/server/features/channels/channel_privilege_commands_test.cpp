#include <gtest/gtest.h>

#include <algorithm>

#include "channel_commands_fixture.h"
#include "channels/channel_attributes.h"
#include "features/command/handler_services.h"

namespace brellix::features::testing {
namespace {

using session_command::CommandOutcome;
using Kind = session_command::SessionCommandKind;

class ChannelPrivilegeCommandsTest : public ChannelCommandsTest {
 protected:
  void SetUp() override {
    ChannelCommandsTest::SetUp();
    mod_.emplace(member("Mod", registry::kLevelModerator));
    ann_.emplace(member("Ann", registry::kLevelUser));
    ASSERT_TRUE(membership(400, mod_->key, "#a").frames);
    ASSERT_TRUE(membership(400, ann_->key, "#a").frames);
    (void)drain(*mod_);
    (void)drain(*ann_);
  }
  void moderate() { ASSERT_TRUE(channels::set_channel_modes(lists_.channel, "#a", channels::kModeModerated, false)); }

  session_command::SessionCommand op(const registry::SessionKey& key, std::vector<std::string> users,
                                     bool remove = false) {
    std::string payload = "#a";
    std::vector<protocol::SharedBytes> fields;
    for (const auto& user : users) {
      payload += " " + user;
      fields.push_back(protocol::SharedBytes::copy_of(user));
    }
    return parsed_command(Kind::ClientMessage, key, remove ? 10205 : 10204, payload,
                          protocol::ChannelOpChange{protocol::SharedBytes::copy_of("#a"), std::move(fields), remove});
  }
  session_command::SessionCommand voice(const registry::SessionKey& key, std::vector<std::string> users,
                                        bool remove = false) {
    std::string payload = "#a";
    for (const auto& user : users) payload += " " + user;
    return parsed_command(Kind::ClientMessage, key, remove ? 10212 : 10211, payload,
                          protocol::ChannelVoiceCommand{"#a", std::move(users),
                                                        remove ? protocol::ChannelVoiceKind::Unvoice
                                                               : protocol::ChannelVoiceKind::Voice});
  }
  Frames answer(session_command::SessionCommand command) {
    auto sent = execute(std::move(command));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done);
    return sent.frames.value_or(Frames{{0, "(dropped)"}});
  }
  static Frames error(std::string text) { return {{404, std::move(text)}}; }

  std::optional<TestTerminal> mod_;
  std::optional<TestTerminal> ann_;
};

TEST_F(ChannelPrivilegeCommandsTest, OperatorCommandLevelArgumentsAndChannelsWithoutOperators) {
  auto quiet = member("Quiet", registry::kLevelModerator, registry::kModeError);
  EXPECT_EQ(answer(op(ann_->key, {"Mod"})), error("permission denied"));
  EXPECT_EQ(answer(command_of(Kind::ClientMessage, mod_->key, 10204, "#a")), error("Invalid arguments"));
  auto typed = command_of(Kind::ClientMessage, mod_->key, 10204, "#a");
  route_in(typed, "#a");
  EXPECT_EQ(answer(std::move(typed)), (Frames{{403, "#a Server wrong number of arguments"}}));
  EXPECT_TRUE(answer(command_of(Kind::ClientMessage, quiet.key, 10204, "#a")).empty());
  // A channel whose level is Moderator or more keeps no operators.
  ASSERT_TRUE(channels::set_channel_min_level(lists_.channel, "#a", 2));
  EXPECT_EQ(answer(op(mod_->key, {"Ann"})), error("Cannot assign ops for this channel"));
  EXPECT_TRUE(channel_relay_->seen_relays().empty());
}

TEST_F(ChannelPrivilegeCommandsTest, OperatorGrantsRefusalsAndTheRelay) {
  moderate();
  EXPECT_TRUE(answer(op(mod_->key, {"Ann"})).empty());
  auto told = drain(*ann_).frames;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told.front().payload.find("You are operator on channel #a."), std::string::npos);
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front(), (RecordingChannelRelay::Relayed{10204, "Mod", "#a Ann", {}, true}));

  EXPECT_EQ(answer(op(mod_->key, {"ann", "server"})),
            (Frames{{404, "ann is already an operator on channel #a."}, {404, "Invalid user name: server"}}));
  // A privileged operator is not deopped; one who is no operator is told so.
  auto chief = member("Chief", registry::kLevelModerator);
  ASSERT_TRUE(membership(400, chief.key, "#a").frames);
  EXPECT_TRUE(answer(op(mod_->key, {"Chief"})).empty());
  EXPECT_EQ(answer(op(mod_->key, {"Chief"}, true)), error("Cannot deop Chief - permission denied"));
  // "mod" is one of the reserved words, never a user name here.
  EXPECT_EQ(answer(op(mod_->key, {"Mod"})), error("Invalid user name: Mod"));
  EXPECT_EQ(answer(op(mod_->key, {"X1", "X2"}, true)),
            (Frames{{404, "X1 is not an operator on channel #a."}, {404, "X2 is not an operator on channel #a."}}));
  // Only the two grants changed anything: nothing more was relayed.
  EXPECT_EQ(channel_relay_->seen_relays().size(), 2u);
}

TEST_F(ChannelPrivilegeCommandsTest, VoiceLevelModerationAndTheQuietRule) {
  EXPECT_EQ(answer(voice(ann_->key, {"Mod"}, true)), error("permission denied"));
  EXPECT_EQ(answer(command_of(Kind::ClientMessage, mod_->key, 10211, "#a")),
            error("wrong number of arguments"));
  EXPECT_EQ(answer(voice(mod_->key, {"Ann"})), error("Channel #a is not moderated."));
  // Left out for a sender with errors off, even typed in the channel.
  auto quiet = member("Quiet", registry::kLevelModerator, registry::kModeError);
  auto typed = voice(quiet.key, {"Ann"});
  route_in(typed, "#a");
  EXPECT_TRUE(answer(std::move(typed)).empty());
}

TEST_F(ChannelPrivilegeCommandsTest, VoiceGrantsAndRefusalsAreAlwaysRelayed) {
  moderate();
  EXPECT_TRUE(answer(voice(mod_->key, {"Ann"})).empty());
  EXPECT_FALSE(drain(*ann_).frames.empty());
  EXPECT_EQ(answer(voice(mod_->key, {"Ann"})), error("Ann already can speak in channel #a."));
  EXPECT_TRUE(answer(voice(mod_->key, {"Ann"}, true)).empty());
  EXPECT_EQ(answer(voice(mod_->key, {"Ann"}, true)), error("Ann already can't speak in channel #a."));
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 4u);
  EXPECT_EQ(relays[0].type, 10211);
  EXPECT_EQ(relays[3].type, 10212);

  auto gone = execute(voice(gone_key(), {"Ann"}));
  EXPECT_EQ(gone.outcome, CommandOutcome::FailedWithoutReply);
}

// What reaches users of linked servers through their links.
struct RecordingRemoteDelivery final : features::RemoteUserDelivery {
  std::mutex mutex;
  std::vector<Frame> delivered;  // the user's name in front of the payload
  runtime::Awaitable<bool> deliver_to_remote_user(std::string name, std::uint16_t type, std::string payload) override {
    std::lock_guard lock(mutex);
    delivered.push_back({type, name + ": " + payload});
    co_return true;
  }
};

// The channel's operators on linked servers hear of a voice change; its
// plain members there do not.
TEST_F(ChannelPrivilegeCommandsTest, VoiceChangesReachTheChannelsOperatorsOnLinkedServers) {
  auto remote = std::make_shared<RecordingRemoteDelivery>();
  services_.commands.remote_users = remote;
  ASSERT_TRUE(remote_users_->set_link_owner(2, registry::LinkOwner{"far.example", "far.example", 4, 0}));
  for (auto [nick, level] : {std::pair{"FarOp", registry::kLevelModerator}, std::pair{"FarUser", registry::kLevelUser}}) {
    registry::RemoteUserRecord record;
    record.nick = nick;
    record.level = level;
    record.link_generation = 4;
    record.route_id = 2;
    ASSERT_TRUE(remote_users_->register_remote_user(record));
    ASSERT_EQ(remote_users_->set_remote_channel_membership(4, nick, "#a", true), 0);
  }
  moderate();
  EXPECT_TRUE(answer(voice(mod_->key, {"Ann"})).empty());
  EXPECT_TRUE(answer(voice(mod_->key, {"Ann"}, true)).empty());
  std::lock_guard lock(remote->mutex);
  ASSERT_EQ(remote->delivered.size(), 2u);
  for (const auto& frame : remote->delivered) {
    EXPECT_EQ(frame.type, 403);
    EXPECT_EQ(frame.payload.rfind("FarOp: #a Server ", 0), 0u) << frame.payload;
    EXPECT_NE(frame.payload.find("Ann"), std::string::npos) << frame.payload;
  }
}

// A line typed in the channel comes back in the sender's encoding, as the
// same line sent as a protocol message does: a CP932 user name included.
TEST_F(ChannelPrivilegeCommandsTest, ChannelLinesAreInTheSendersEncoding) {
  const std::string cp932_name = "\x83\x65\x83X\x83g";  // refused by the strict name rule
  EXPECT_EQ(answer(op(mod_->key, {cp932_name})), error("Invalid user name: " + cp932_name));
  auto typed = op(mod_->key, {cp932_name});
  route_in(typed, "#a");
  EXPECT_EQ(answer(std::move(typed)), (Frames{{403, "#a Server Invalid user name: " + cp932_name}}));
}

// A target online but outside the channel is told of each change with a
// server message; the one who made the change gets no line about it.
TEST_F(ChannelPrivilegeCommandsTest, TargetsOutsideTheChannelAreToldWithAServerMessage) {
  moderate();
  auto bob = member("Bob", registry::kLevelUser);
  struct Case {
    session_command::SessionCommand command;
    std::string notice;
  };
  Case cases[] = {
      {op(mod_->key, {"Bob"}), "You are operator on channel #a."},
      {op(mod_->key, {"Bob"}, true), "You are no longer operator on channel #a."},
      {voice(mod_->key, {"Bob"}), "Operator Mod gave you permission to speak on channel #a."},
      {voice(mod_->key, {"Bob"}, true), "You are no longer allowed to speak on channel #a."},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(answer(std::move(c.command)).empty()) << c.notice;
    EXPECT_EQ(drain(bob).frames, error(c.notice));
  }
  // A member is told in the channel.
  EXPECT_TRUE(answer(voice(mod_->key, {"Ann"})).empty());
  const auto heard = drain(*ann_).frames;
  EXPECT_NE(std::find(heard.begin(), heard.end(),
                      Frame{403, "#a Server Operator Mod gave you permission to speak on channel #a."}),
            heard.end());
}

}  // namespace
}  // namespace brellix::features::testing
