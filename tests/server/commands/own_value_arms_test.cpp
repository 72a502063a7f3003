#include <gtest/gtest.h>

#include "commands_fixture.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class OwnValueArmsTest : public testing::CommandsTest {
 protected:
  registry::TerminalIdentity identity(const testing::TestTerminal& who) {
    auto snapshot = registry_->snapshot_session(who.key);
    EXPECT_TRUE(snapshot && *snapshot);
    return snapshot && *snapshot ? (*snapshot)->identity() : registry::TerminalIdentity{};
  }
};

// The sender's own speed and data port change without a word back; a gone
// session changes nothing and is answered the same way.
TEST_F(OwnValueArmsTest, SpeedAndPortChangeSilently) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto speed = command_of(SessionCommandKind::OwnSpeedChange, alice.key, 700, "7");
  speed.parsed = std::uint32_t{7};
  EXPECT_EQ(execute(std::move(speed)).frames, Frames{});
  EXPECT_EQ(identity(alice).link_speed, 7);

  auto port = command_of(SessionCommandKind::OwnDataPortChange, alice.key, 703, "6699");
  port.parsed = protocol::DataPortChange{6699, port.message};
  EXPECT_EQ(execute(std::move(port)).frames, Frames{});
  EXPECT_EQ(identity(alice).data_port, 6699);

  auto late = command_of(SessionCommandKind::OwnSpeedChange, gone_key(), 700, "3");
  late.parsed = std::uint32_t{3};
  auto sent = execute(std::move(late));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_EQ(sent.frames, Frames{});
}

}  // namespace
}  // namespace brellix::commands
