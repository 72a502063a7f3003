#include <gtest/gtest.h>

#include "features/messaging/private_messages.h"
#include "server/features/command/commands_fixture.h"
#include "registry/login_check.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class MessageArmsTest : public testing::CommandsTest {};

// The private-message services: records the copies made for the sender's
// other terminals and lets every queue request through.
class RecordingPrivateMessageServices final : public handlers::PrivateMessageServices {
 public:
  std::optional<bool> membership_gate_blocks(const registry::SessionKey&, registry::UserLevel) override {
    return false;
  }
  runtime::Awaitable<bool> is_friend_account(std::string_view) override { co_return false; }
  runtime::Awaitable<std::optional<registry::EncodedFrames>> limit_queue_request(std::string_view, bool, bool,
                                                                                 protocol::Encoding) override {
    co_return std::nullopt;
  }
  void send_im_copies(const registry::SessionKey&, const registry::SessionBrief&, std::string_view stored_target,
                      std::string_view, std::string_view text) override {
    copies.emplace_back(std::string(stored_target), std::string(text));
  }
  std::vector<std::pair<std::string, std::string>> copies;
};

// A private message to a service pseudo-user, in any ASCII case, is a verb;
// a verb that stands for another command runs that command nested through
// the same executor, and the nested arm answers as the service.
TEST_F(MessageArmsTest, ServiceMessagesRunTheirVerbsNested) {
  services_.arms.private_messages = std::make_shared<RecordingPrivateMessageServices>();
  auto executor = network();
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);

  auto nested = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "oPeRsErV nuke bob"));
  EXPECT_EQ(nested.outcome, CommandOutcome::Done);
  EXPECT_EQ(nested.frames, (Frames{{205, "OperServ [alias] nuke failed: permission denied"}}));
  EXPECT_FALSE(testing::drain(bob).closed);

  // An Elite's nuke through OperServ reaches the target.
  auto elite = log_in("boss", registry::kLevelElite);
  auto killed = execute(*executor, command_of(SessionCommandKind::ClientMessage, elite.key, 205, "OperServ nuke bob"));
  EXPECT_EQ(killed.outcome, CommandOutcome::Done);
  EXPECT_EQ(killed.frames, Frames{});
  EXPECT_TRUE(testing::drain(bob).closed);

  // Not a service: a name with the service's letters and one more is a user.
  auto lookalike = log_in("nickservx", registry::kLevelUser);
  auto plain = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "nickservx hello"));
  EXPECT_EQ(plain.frames, Frames{});
  EXPECT_EQ(testing::drain(lookalike).frames, (Frames{{205, "alice hello"}}));
}

// With the private-message services installed, a message to an ordinary
// user is delivered by the private-message operation; a service verb still
// goes to its interpreter and never through that operation.
TEST_F(MessageArmsTest, PrivateMessagesAreDeliveredThroughTheOperation) {
  auto copies = std::make_shared<RecordingPrivateMessageServices>();
  services_.arms.private_messages = copies;
  auto executor = network();
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("Bob", registry::kLevelUser);

  auto sent = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "bob hello there"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_EQ(sent.frames, Frames{});
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{205, "alice hello there"}}));
  using Copy = std::pair<std::string, std::string>;
  EXPECT_EQ(copies->copies, (std::vector<Copy>{{"Bob", "hello there"}}));

  // The session's parsed fields travel with the command and are what is
  // delivered: the payload is not parsed a second time.
  auto parsed = command_of(SessionCommandKind::ClientMessage, alice.key, 205, "bob hello there");
  parsed.parsed = protocol::PrivateMessage{protocol::SharedBytes::copy_of("bob"),
                                           protocol::SharedBytes::copy_of("as parsed"), parsed.message.payload};
  EXPECT_EQ(execute(*executor, std::move(parsed)).frames, Frames{});
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{205, "alice as parsed"}}));
  copies->copies.clear();

  // Nobody of that name: the sender is told the user is not online, and the
  // message service keeps the message for a later login.
  auto offline = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "nobody hi"));
  EXPECT_EQ(offline.outcome, CommandOutcome::Done);
  EXPECT_EQ(offline.frames, (Frames{{404, "user nobody is not online"}, {205, "MsgServ Message stored."}}));

  // A service verb is unchanged, and makes no copy of a private message.
  const auto copies_before = copies->copies;
  auto verb = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "OperServ nuke Bob"));
  EXPECT_EQ(verb.frames, (Frames{{205, "OperServ [alias] nuke failed: permission denied"}}));
  EXPECT_EQ(copies->copies, copies_before);
  EXPECT_TRUE(testing::drain(bob).frames.empty());
}

TEST_F(MessageArmsTest, RepeatedLoginIsAnsweredAndRemembersTheAddressWhenAsked) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto command = [&] {
    auto c = command_of(SessionCommandKind::RepeatedLogin, alice.key, 2, "alice pw 0 \"client\" 0");
    c.peer = session_command::PeerAddress::v4({198, 51, 100, 9}, 4000);
    return c;
  };
  const auto address = registry::PeerAddress::v4(198, 51, 100, 9);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  EXPECT_EQ(execute(command()).frames, (Frames{{0, "Already logged in"}}));
  EXPECT_FALSE(login_auth_->recent_addresses()->contains(address, now));

  auto on = std::make_shared<std::atomic<bool>>(true);
  services_.remember_recent_addresses = on;
  EXPECT_EQ(execute(command()).frames, (Frames{{0, "Already logged in"}}));
  EXPECT_TRUE(login_auth_->recent_addresses()->contains(address, now));
}

// Announcements are for Admins and above, wallops for Moderators and above;
// a refused sender is told, a quiet one is not.
TEST_F(MessageArmsTest, WallopAndAnnouncementLevels) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("admin", registry::kLevelAdmin);
  auto listener = log_in("carol", registry::kLevelModerator);

  auto refused = execute(command_of(SessionCommandKind::ClientMessage, mod.key, 628, "hello all"));
  EXPECT_EQ(refused.frames, (Frames{{404, "permission denied"}}));
  EXPECT_TRUE(testing::drain(listener).frames.empty());

  auto announced = execute(command_of(SessionCommandKind::ClientMessage, admin.key, 628, "hello all"));
  EXPECT_EQ(announced.outcome, CommandOutcome::Done);
  EXPECT_EQ(announced.frames, Frames{});
  EXPECT_FALSE(testing::drain(listener).frames.empty());

  auto wallop = execute(command_of(SessionCommandKind::ClientMessage, mod.key, 627, "ops only"));
  EXPECT_EQ(wallop.outcome, CommandOutcome::Done);
  EXPECT_FALSE(testing::drain(listener).frames.empty());

  // A sender whose session is ending reaches nobody and gets an empty list.
  const auto gone = gone_key();
  for (auto [kind, type] : {std::pair{SessionCommandKind::ClientMessage, 627}, {SessionCommandKind::ClientMessage, 628}}) {
    auto late = execute(command_of(kind, gone, static_cast<std::uint16_t>(type), "late"));
    EXPECT_EQ(late.outcome, CommandOutcome::Done);
    EXPECT_EQ(late.frames, Frames{});
  }
  EXPECT_TRUE(testing::drain(listener).frames.empty());
}

TEST_F(MessageArmsTest, PingReachesTheTarget) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  auto sent = execute(command_of(SessionCommandKind::ClientMessage, alice.key, 751, "bob"));
  EXPECT_EQ(sent.frames, Frames{});
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{751, "alice"}}));
}

}  // namespace
}  // namespace brellix::commands
