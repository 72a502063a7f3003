// The global user list (831): the level check, the filter order, the entry
// fields, the reply route's lines and the end marker.
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "protocol/global_user_list.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::ReplyRoute;
using session_command::ServiceName;
using session_command::SessionCommandKind;
using testing::Frames;

class GlobalUserListTest : public testing::CommandsTest {
 protected:
  Sent list(const registry::SessionKey& key, std::string_view payload, std::optional<ReplyRoute> route = std::nullopt) {
    auto command = command_of(SessionCommandKind::GlobalUserList, key, 831, payload);
    auto parsed = protocol::parse_global_user_list(command.message, false);
    EXPECT_TRUE(parsed) << payload;
    if (parsed) command.parsed = std::move(*parsed);
    command.reply_route = std::move(route);
    return execute(std::move(command));
  }
  static std::vector<std::string> names(const Sent& sent) {
    std::vector<std::string> out;
    for (const auto& frame : sent.frames.value_or(Frames{})) out.push_back(frame.payload.substr(0, frame.payload.find(' ')));
    return out;
  }
};

TEST_F(GlobalUserListTest, OnlyModeratorsMayList) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  EXPECT_EQ(list(alice.key, "").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(list(quiet.key, "").frames, Frames{});
  EXPECT_EQ(list(quiet.key, "", ReplyRoute{ServiceName::OperServ}).frames,
            (Frames{{205, "OperServ permission denied"}}));
  auto gone = list(gone_key(), "");
  EXPECT_EQ(gone.outcome, CommandOutcome::FailedWithoutReply);
}

TEST_F(GlobalUserListTest, FiltersByLevelCloakAndPatterns) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto alice = log_in("alice", registry::kLevelUser);
  auto lee = log_in("lee", registry::kLevelLeech);
  auto shade = log_in("shade", registry::kLevelModerator);
  EXPECT_EQ(execute(command_of(SessionCommandKind::Cloak, shade.key, 652, "1")).frames, Frames{});
  (void)alice;
  (void)lee;
  const std::string console = effects::read_console_name(runtime());

  // No level flag: every uncloaked user, the console user first; the list
  // ends with the empty 831.
  auto all = list(mod.key, "");
  ASSERT_TRUE(all.frames);
  EXPECT_EQ(all.frames->back(), (testing::Frame{831, ""}));
  auto listed = names(all);
  listed.pop_back();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), console);
  std::sort(listed.begin() + 1, listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{console, "alice", "lee", "mod"}));

  // Only Console: the console user alone.
  EXPECT_EQ(list(mod.key, "* -console").frames,
            (Frames{{832, console + " 0.0.0.0"}, {831, ""}}));
  // Cloaked users join with the cloaked flag, whatever the levels.
  auto cloaked = names(list(mod.key, "* -leech -cloak"));
  std::sort(cloaked.begin(), cloaked.end());
  EXPECT_EQ(cloaked, (std::vector<std::string>{"", "lee", "shade"}));
  // An address prefix never lists the console user's 0.0.0.0.
  auto by_address = names(list(mod.key, "* -ip 192.0.2.*"));
  EXPECT_EQ(std::count(by_address.begin(), by_address.end(), console), 0);
  EXPECT_EQ(by_address.size(), 4u);
  // The first field is matched against the server's name.
  EXPECT_EQ(list(mod.key, "elsewhere").frames, (Frames{{831, ""}}));
  EXPECT_EQ(names(list(mod.key, "S?V -user")), (std::vector<std::string>{"alice", ""}));
}

TEST_F(GlobalUserListTest, ColumnsAndTheReplyRoute) {
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(list(mod.key, "* -moderator -showshared -showserver").frames, (Frames{{832, "mod 192.0.2.1 0 srv"}, {831, ""}}));
  EXPECT_EQ(list(mod.key, "* -moderator", ReplyRoute{ServiceName::OperServ}).frames,
            (Frames{{205, "OperServ mod 192.0.2.1"}, {205, "OperServ ."}}));
}

}  // namespace
}  // namespace brellix::commands
