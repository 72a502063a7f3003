// The global user list (831): the level check, the filter order, the entry
// fields, the reply route's lines and the end marker.
#include <gtest/gtest.h>

#include "server/features/command/commands_fixture.h"
#include "server/registry/shared_files.h"
#include "testkit/guild_fixture.h"
#include "protocol/global_user_list.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::ReplyRoute;
using session_command::ServiceName;
using session_command::SessionCommandKind;
using testing::Frames;

class GlobalUserListTest : public testing::CommandsTest {
 protected:
  Sent list(const registry::SessionKey& key, std::string_view payload, std::optional<ReplyRoute> route = std::nullopt,
            protocol::Encoding encoding = protocol::Encoding::Cp932) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 831, payload);
    auto parsed = protocol::parse_global_user_list(command.message, encoding);
    EXPECT_TRUE(parsed) << payload;
    if (parsed) command.parsed = std::move(*parsed);
    command.reply_route = std::move(route);
    command.encoding = encoding;
    if (!guild_) return execute(std::move(command));
    auto with_guild = runtime();
    with_guild.guild_service = guild_;
    return execute(*make_network_executor(std::move(with_guild), services_), std::move(command));
  }
  static std::vector<std::string> names(const Sent& sent) {
    std::vector<std::string> out;
    for (const auto& frame : sent.frames.value_or(Frames{})) out.push_back(frame.payload.substr(0, frame.payload.find(' ')));
    return out;
  }
  std::shared_ptr<features::testing::FakeGuild> guild_;  // none: no guild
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
  EXPECT_EQ(execute(command_of(SessionCommandKind::ClientMessage, shade.key, 652, "1")).frames, Frames{});
  (void)alice;
  (void)lee;
  const std::string console = features::read_console_name(runtime());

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
  // An address never lists the console user's 0.0.0.0.
  auto by_address = names(list(mod.key, "* -ip 192.0.2.1"));
  EXPECT_EQ(std::count(by_address.begin(), by_address.end(), console), 0);
  EXPECT_EQ(by_address.size(), 4u);
  // The first field is matched against the server's name, whole and without
  // case; "?" stands for one character and "*" for any run of them.
  EXPECT_EQ(list(mod.key, "elsewhere").frames, (Frames{{831, ""}}));
  EXPECT_EQ(list(mod.key, "sr").frames, (Frames{{831, ""}}));
  EXPECT_EQ(names(list(mod.key, "SRV -user")), (std::vector<std::string>{"alice", ""}));
  EXPECT_EQ(names(list(mod.key, "s?v -user")), (std::vector<std::string>{"alice", ""}));
  EXPECT_EQ(names(list(mod.key, "sr* -user")), (std::vector<std::string>{"alice", ""}));
  EXPECT_EQ(list(mod.key, "s? -user").frames, (Frames{{831, ""}}));
  EXPECT_EQ(list(mod.key, "* -user -ip 192.0.2.*").frames, (Frames{{832, "alice 192.0.2.1"}, {831, ""}}));
}

// Every source in order: the console user once (its own terminal is not a
// second row), local users, users of linked servers with their server and
// shared count, then users of guild peers under the names shown here.
TEST_F(GlobalUserListTest, ListsConsoleLocalLinkedAndGuildUsersInThatOrder) {
  auto mod = log_in("mod", registry::kLevelModerator);
  const std::string console = features::read_console_name(runtime());
  ASSERT_FALSE(console.empty());
  auto console_terminal = log_in(console, registry::kLevelConsole);
  (void)console_terminal;

  ASSERT_TRUE(remote_users_->set_link_owner(5, registry::LinkOwner{"linked.example", "alias", 3, 0}).has_value());
  registry::RemoteUserRecord remote;
  remote.nick = "far";
  remote.level = 1;
  remote.link_generation = 3;
  remote.route_id = 5;
  remote.login_value = 0x0100000A;  // 10.0.0.1
  remote.status_figure_3 = 12;
  remote.client_info = "linked-client";
  ASSERT_TRUE(remote_users_->register_remote_user(remote));

  guild_ = std::make_shared<features::testing::FakeGuild>();
  auto peer = features::testing::guild_user("North.example", "gil");
  peer.level = 2;
  peer.shared = 30;
  peer.client = "guild-client";
  auto clash = features::testing::guild_user("North.example", "mod");
  clash.shared = 4;
  // Neither a user its home server hides nor one without a name here is listed.
  auto hidden = features::testing::guild_user("North.example", "shy");
  hidden.hidden = true;
  auto unnamed = features::testing::guild_user("North.example", "nameless");
  guild_->users = {peer, clash, hidden, unnamed};
  guild_->renames = {{"mod", "mod(north)"}};
  guild_->unshown = {"nameless"};
  guild_->peer_entry("North.example");

  EXPECT_EQ(list(mod.key, "* -showshared -showserver").frames,
            (Frames{{832, console + " 0.0.0.0 0 srv"},
                    {832, "mod 192.0.2.1 0 srv"},
                    {832, "far 10.0.0.1 12 linked.example"},
                    {832, "gil 0.0.0.0 30 North.example"},
                    {832, "mod(north) 0.0.0.0 4 North.example"},
                    {831, ""}}));
  // The guild peer's server name, ASCII letters without case; its client.
  EXPECT_EQ(list(mod.key, "north.EXAMPLE -moderator -showclient").frames,
            (Frames{{832, "gil 0.0.0.0 guild-client"}, {831, ""}}));
  // Users who share files are left out on request.
  EXPECT_EQ(names(list(mod.key, "* -notshare")), (std::vector<std::string>{console, "mod", ""}));

  // An unreadable guild peer table: no list at all.
  guild_->poison_peer_table();
  EXPECT_EQ(list(mod.key, "").outcome, CommandOutcome::FailedWithoutReply);
}

// A row that cannot be written for the sender ends the list unsent: never
// a list with users missing.
TEST_F(GlobalUserListTest, ARowThatCannotBeEncodedSendsNoList) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto wide = log_in("\xf0\x9f\x8e\xb5tune", registry::kLevelUser);  // no CP932 form
  (void)wide;
  auto sent = list(mod.key, "* -moderator");
  EXPECT_EQ(sent.frames, (Frames{{832, "mod 192.0.2.1"}, {831, ""}})) << "a user not listed is not written";
  auto all = list(mod.key, "");
  EXPECT_EQ(all.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_EQ(all.frames, std::nullopt);
  // A UTF-8 session gets the whole list.
  auto raw = list(mod.key, "* -user", std::nullopt, protocol::Encoding::Utf8);
  EXPECT_EQ(raw.frames, (Frames{{832, "\xf0\x9f\x8e\xb5tune 192.0.2.1"}, {831, ""}}));
}

// A local user's count is its user's as the share store counts it, over
// each of its terminals: shown on request and read by the sharing filter.
TEST_F(GlobalUserListTest, LocalUsersShowTheShareStoresCounts) {
  registry::testing::SharedFiles files;
  make_registry(files.index);
  auto mod = log_in("mod", registry::kLevelModerator);
  auto ann = log_in("ann", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  auto ann_again = log_in("ann", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  files.share_count(ann.key, "ann", 5);
  files.share_count(ann_again.key, "ann", 2);

  EXPECT_EQ(list(mod.key, "* -user -showshared").frames,
            (Frames{{832, "ann 192.0.2.1 7"}, {832, "ann 192.0.2.1 7"}, {831, ""}}));
  EXPECT_EQ(list(mod.key, "* -user -moderator -notshare").frames, (Frames{{832, "mod 192.0.2.1"}, {831, ""}}));
}

TEST_F(GlobalUserListTest, ColumnsAndTheReplyRoute) {
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(list(mod.key, "* -moderator -showshared -showserver").frames, (Frames{{832, "mod 192.0.2.1 0 srv"}, {831, ""}}));
  EXPECT_EQ(list(mod.key, "* -moderator", ReplyRoute{ServiceName::OperServ}).frames,
            (Frames{{205, "OperServ mod 192.0.2.1"}, {205, "OperServ ."}}));
}

}  // namespace
}  // namespace brellix::features
