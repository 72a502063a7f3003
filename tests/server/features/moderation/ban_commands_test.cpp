#include <gtest/gtest.h>

#include "server/features/command/commands_fixture.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class BanArmsTest : public testing::CommandsTest {};

// A Moderator's ban is stored through the ban operation and shows in the
// list; a User is refused and nothing is stored.
TEST_F(BanArmsTest, BansAreStoredAndListed) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto alice = log_in("alice", registry::kLevelUser);
  auto ban = [&](const testing::TestTerminal& who, std::uint16_t type, std::string_view payload) {
    auto command = command_of(SessionCommandKind::ClientMessage, who.key, type, payload);
    return execute(std::move(command));
  };
  EXPECT_EQ(ban(alice, 612, "bob").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(ban(mod, 615, "").frames, (Frames{{615, ""}}));

  auto stored = ban(mod, 612, "bob spam");
  EXPECT_EQ(stored.outcome, CommandOutcome::Done);
  auto listed = ban(mod, 615, "");
  ASSERT_TRUE(listed.frames);
  ASSERT_EQ(listed.frames->size(), 2u);
  EXPECT_EQ(listed.frames->front().type, 616);
  EXPECT_TRUE(listed.frames->front().payload.starts_with("bob * \"spam\"")) << listed.frames->front().payload;
  EXPECT_EQ(ban(mod, 612, "bob spam").frames, (Frames{{404, "already banned"}}));
}

}  // namespace
}  // namespace brellix::commands
