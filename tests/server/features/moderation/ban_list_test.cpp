#include "features/moderation/ban_list.h"

#include <gtest/gtest.h>

#include "persistence/accounts/ban_store.h"
#include "server/features/command/commands_fixture.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using session_command::ServiceName;
using session_command::SessionCommand;
using testing::DatabaseFrame;

class BanListTest : public testing::HandlersTest {
 protected:
  void add_ban(std::string user, std::string address, std::int64_t banned_at, std::int64_t expires_at,
               std::string reason, std::uint8_t id) {
    persistence::NewBan ban;
    ban.id = persistence::Blob(16, id);
    if (user != "*") ban.username = user;
    if (address != "*") ban.ip_address = address;
    ban.banned_at = banned_at;
    ban.banned_at_utc = "2026-01-01T00:00:00Z";
    if (expires_at != 0) {
      ban.expires_at = expires_at;
      ban.expires_at_utc = "2099-01-01T00:00:00Z";
    }
    ban.reason = std::move(reason);
    ban.admin = "op";
    ASSERT_TRUE(persistence::add_ban(*database_, ban));
  }

  std::vector<DatabaseFrame> send(const testing::DatabaseTerminal& sender, std::uint16_t type, std::string_view payload,
                          std::optional<ServiceName> service = std::nullopt) {
    SessionCommand command;
    command.session = sender.key;
    command.message = protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
    if (service) command.reply_route = session_command::ReplyRoute{*service};
    return testing::split_database_frames(run(run_ban_list(runtime(), std::move(command))));
  }

  std::vector<persistence::BanEntry> stored_bans() {
    auto listed = persistence::list_unexpired_bans(*database_, 0);
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<persistence::BanEntry>{};
  }

  void store_default_ban_timeout(std::uint64_t seconds) {
    auto stored = settings::load_or_bootstrap_settings_snapshot(*database_, "srv");
    ASSERT_TRUE(stored);
    auto changed = stored->settings;
    changed.default_ban_timeout_secs = seconds;
    ASSERT_TRUE(settings::write_settings_snapshot(*database_, stored->revision, changed, "test"));
  }
};

TEST_F(BanListTest, ListsUnexpiredBansAsEntriesAndEnd) {
  auto mod = log_in("mod", registry::kLevelModerator);
  add_ban("bob", "*", 1000, 0, "spam", 1);
  add_ban("*", "10.0.0.1", 5'000'000'000, 4'000'000'001, "clock went back", 2);
  add_ban("old", "*", 1000, 2000, "expired", 3);
  add_ban("carol", "*", 1000, 4'000'000'000, "two words", 4);
  EXPECT_EQ(send(mod, 615, ""), (std::vector<DatabaseFrame>{{616, "bob * \"spam\" 1000 0"},
                                                    {616, "* 10.0.0.1 \"clock went back\" 5000000000 -999999999"},
                                                    {616, "carol * \"two words\" 1000 3999999000"},
                                                    {615, ""}}));
  EXPECT_EQ(stored_bans().size(), 4u);  // listing changes nothing
}

TEST_F(BanListTest, ServiceListIsTextLinesWithTheTotal) {
  auto mod = log_in("mod", registry::kLevelModerator);
  add_ban("bob", "*", 1000, 0, "spam", 1);
  auto frames = send(mod, 615, "", ServiceName::OperServ);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 205);
  EXPECT_TRUE(frames[0].payload.starts_with("OperServ bob!* op ")) << frames[0].payload;
  EXPECT_TRUE(frames[0].payload.ends_with("-never: spam")) << frames[0].payload;
  EXPECT_EQ(frames[1], (DatabaseFrame{205, "OperServ Total: 1 items."}));
}

TEST_F(BanListTest, SenderChecksAndTheirReplyForms) {
  auto user = log_in("usr", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  auto mod = log_in("mod", registry::kLevelModerator);
  struct Case {
    const testing::DatabaseTerminal* sender;
    std::uint16_t type;
    std::string_view payload;
    std::optional<ServiceName> service;
    std::vector<DatabaseFrame> expected;
  };
  const Case cases[] = {
      {&user, 615, "", std::nullopt, {{404, "permission denied"}}},
      {&user, 8117, "bob 0", std::nullopt, {{404, "permission denied"}}},
      {&user, 612, "bob", std::nullopt, {{404, "permission denied"}}},
      {&quiet, 612, "bob", std::nullopt, {}},
      {&quiet, 612, "bob", ServiceName::OperServ, {{205, "OperServ permission denied"}}},
      {&mod, 8117, "bob", std::nullopt, {{404, "wrong number of arguments"}}},
      {&user, 8117, "bob", std::nullopt, {{404, "wrong number of arguments"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(*c.sender, c.type, c.payload, c.service), c.expected) << c.type << " " << c.payload;
  }
  EXPECT_TRUE(stored_bans().empty());
}

TEST_F(BanListTest, ChangesAreStoredWithTheDefaultDuration) {
  auto mod = log_in("mod", registry::kLevelModerator);
  store_default_ban_timeout(3600);
  EXPECT_EQ(send(mod, 612, "bob spam"), (std::vector<DatabaseFrame>{}));
  auto bans = stored_bans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].username, "bob");
  EXPECT_EQ(bans[0].reason, "spam");
  EXPECT_EQ(bans[0].admin, "mod");
  EXPECT_EQ(bans[0].expires_at - bans[0].banned_at, 3600);
  // The operation's own answer reaches the sender.
  EXPECT_EQ(send(mod, 612, "bob spam"), (std::vector<DatabaseFrame>{{404, "already banned"}}));

  send(mod, 8117, "bob 0 reason");
  bans = stored_bans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].expires_at, 0);
  EXPECT_EQ(bans[0].reason, "reason");
  send(mod, 614, "bob");
  EXPECT_TRUE(stored_bans().empty());

  // A 615 with three or more bytes bans first, then lists; two bytes only list.
  auto listed = send(mod, 615, "bob x");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].type, 616);
  EXPECT_TRUE(listed[0].payload.starts_with("bob * \"x\" ")) << listed[0].payload;
  EXPECT_EQ(listed[1], (DatabaseFrame{615, ""}));
  send(mod, 615, "ab");
  bans = stored_bans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].username, "bob");
}

TEST_F(BanListTest, DefaultDurationComesFromTheStoredSettings) {
  // No stored settings yet, and no database at all: 31 days.
  EXPECT_EQ(run(default_ban_timeout(runtime())), kFallbackBanTimeoutSecs);
  features::CommandRuntimeBuilder bare;
  EXPECT_EQ(run(default_ban_timeout(bare.build())), kFallbackBanTimeoutSecs);

  store_default_ban_timeout(3600);
  EXPECT_EQ(run(default_ban_timeout(runtime())), 3600u);
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class BanCommandsTest : public testing::CommandsTest {};

// A Moderator's ban is stored through the ban operation and shows in the
// list; a User is refused and nothing is stored.
TEST_F(BanCommandsTest, BansAreStoredAndListed) {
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
}  // namespace brellix::features
