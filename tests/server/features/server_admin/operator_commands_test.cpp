// Restart, host reboot (through a fake process entry) and the friends list.
#include <gtest/gtest.h>

#include "features/server_admin/server_admin_commands.h"
#include "server/features/command/commands_fixture.h"
#include "persistence/accounts/passwords.h"
#include "persistence/sqlite.h"
#include "protocol/moderation_commands.h"
#include "protocol/private_messages.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::ReplyRoute;
using session_command::ServiceName;
using session_command::SessionCommandKind;
using testing::Frames;

struct FakeProcess : ProcessControl {
  bool request_restart() override {
    ++restarts;
    return true;
  }
  bool request_host_reboot() override {
    ++reboots;
    return true;
  }
  int restarts = 0;
  int reboots = 0;
};

class OperatorCommandsTest : public testing::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    services_.commands.process = process_;
  }
  void allow_reboot(bool allowed, std::optional<std::string> password) {
    auto record = settings::load_or_bootstrap_settings_snapshot(*database_, "srv");
    ASSERT_TRUE(record);
    auto changed = record->settings;
    changed.remote_admin_ok = allowed;
    changed.remote_admin_password_hash.reset();
    if (password) changed.remote_admin_password_hash = persistence::hash_password(*password).value();
    ASSERT_TRUE(settings::write_settings_snapshot(*database_, record->revision, changed, "test"));
  }
  Sent friends(const registry::SessionKey& key, std::string_view payload, bool routed = false) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 8115, payload);
    if (auto parsed = protocol::parse_friends_command(command.message)) command.parsed = std::move(*parsed);
    if (routed) command.reply_route = ReplyRoute{ServiceName::OperServ};
    return execute(std::move(command));
  }
  std::shared_ptr<FakeProcess> process_ = std::make_shared<FakeProcess>();
};

TEST_F(OperatorCommandsTest, RestartIsForElitesOnly) {
  auto admin = log_in("adm", registry::kLevelAdmin);
  auto elite = log_in("boss", registry::kLevelElite);
  EXPECT_EQ(execute(command_of(SessionCommandKind::ClientMessage, admin.key, 800)).frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(process_->restarts, 0);
  EXPECT_EQ(execute(command_of(SessionCommandKind::ClientMessage, elite.key, 8104)).frames, Frames{});
  EXPECT_EQ(process_->restarts, 1);
  EXPECT_EQ(execute(command_of(SessionCommandKind::ClientMessage, gone_key(), 800)).outcome,
            CommandOutcome::FailedWithoutReply);
  // The restart that runs is audited under the elite's name; the refused one is not.
  auto connection = persistence::open_main_database(*database_);
  ASSERT_TRUE(connection);
  auto rows = persistence::query_int64(*connection,
      "SELECT COUNT(*) FROM audit_events WHERE action = 'server.restart' AND target = 'server-process' AND "
      "outcome = 'success' AND actor = 'boss'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);
  auto all = persistence::query_int64(*connection, "SELECT COUNT(*) FROM audit_events WHERE action = 'server.restart'");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1);
}

// A service run without a process entry (a program that embeds it) has
// nothing to restart: the command answers nothing and records nothing.
TEST_F(OperatorCommandsTest, WithoutAProcessEntryARestartDoesNothing) {
  services_.commands.process = std::nullopt;
  auto elite = log_in("boss", registry::kLevelElite);
  EXPECT_EQ(execute(command_of(SessionCommandKind::ClientMessage, elite.key, 800)).frames, Frames{});
  EXPECT_EQ(process_->restarts, 0);
  auto connection = persistence::open_main_database(*database_);
  ASSERT_TRUE(connection);
  auto all = persistence::query_int64(*connection, "SELECT COUNT(*) FROM audit_events WHERE action = 'server.restart'");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 0);
}

TEST_F(OperatorCommandsTest, RebootNeedsThePermissionAndThePassword) {
  auto elite = log_in("boss", registry::kLevelElite);
  auto admin = log_in("adm", registry::kLevelAdmin);
  auto reboot = [&](const testing::TestTerminal& who, std::string_view payload) {
    return execute(command_of(SessionCommandKind::ClientMessage, who.key, 8128, payload)).frames;
  };
  allow_reboot(false, "rebootpw");
  EXPECT_EQ(reboot(elite, "rebootpw"), (Frames{{404, "permission denied"}})) << "permission off";
  allow_reboot(true, "rebootpw");
  EXPECT_EQ(reboot(admin, "rebootpw"), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(reboot(elite, "wrong"), Frames{});
  EXPECT_EQ(reboot(elite, ""), Frames{});
  EXPECT_EQ(process_->reboots, 0) << "a wrong or empty password does nothing";
  EXPECT_EQ(reboot(elite, "  rebootpw extra"), Frames{});
  EXPECT_EQ(process_->reboots, 1);
  allow_reboot(true, std::nullopt);
  EXPECT_EQ(reboot(elite, "rebootpw"), Frames{}) << "no stored credential";
  EXPECT_EQ(process_->reboots, 1);
}

TEST_F(OperatorCommandsTest, FriendsListAddAndRemove) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto quiet = log_in("hush", registry::kLevelModerator, registry::kModeError);
  auto admin = log_in("adm", registry::kLevelAdmin);
  EXPECT_EQ(friends(mod.key, "list").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(friends(quiet.key, "list").frames, Frames{});

  EXPECT_EQ(friends(admin.key, "").frames, Frames{}) << "malformed: nothing";
  EXPECT_EQ(friends(admin.key, "add").frames, Frames{});
  EXPECT_EQ(friends(admin.key, "juggle bob").frames, (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(friends(admin.key, "juggle bob", true).frames,
            (Frames{{205, "OperServ Proper syntax: >admin friends add|remove|list [user]"}}));

  auto empty = friends(admin.key, "list");
  ASSERT_TRUE(empty.frames);
  ASSERT_EQ(empty.frames->size(), 2u);
  EXPECT_EQ(empty.frames->back(), (testing::Frame{404, "."}));

  EXPECT_EQ(friends(admin.key, "add Nobody").frames, (Frames{{404, "Registered user Nobody was not found."}}));
  add_account("Pal", 1, 5, "palpass1");
  testing::drain(admin);
  EXPECT_EQ(friends(admin.key, "add pal").frames, Frames{});
  EXPECT_EQ(testing::drain(admin).frames, (Frames{{404, "adm added Pal to friends list"}}));
  EXPECT_EQ(friends(admin.key, "ADD pal").frames, Frames{});
  EXPECT_TRUE(testing::drain(admin).frames.empty()) << "already a friend: no notice";

  auto listed = friends(admin.key, "list");
  ASSERT_TRUE(listed.frames);
  ASSERT_EQ(listed.frames->size(), 3u);
  EXPECT_EQ(listed.frames->at(1), (testing::Frame{404, "Pal"})) << "offline: the name alone";

  EXPECT_EQ(friends(admin.key, "remove pal").frames, Frames{});
  EXPECT_EQ(testing::drain(admin).frames, (Frames{{404, "adm removed Pal from friends list"}}));
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

class TargetCommandsTest : public testing::CommandsTest {};

TEST_F(TargetCommandsTest, AlterPasswordIsForAdministrators) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto admin = log_in("adm", registry::kLevelAdmin);
  add_account("bob", 1, 3, "oldpass1");
  auto alter = [&](const registry::SessionKey& key, std::string_view payload) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 753, payload);
    if (auto parsed = protocol::parse_753(command.message)) command.parsed = std::move(*parsed);
    return execute(std::move(command));
  };
  auto refused = alter(alice.key, "bob newpass9");
  ASSERT_TRUE(refused.frames);
  EXPECT_EQ(refused.frames->size(), 1u);
  EXPECT_FALSE(verifies(3, "newpass9"));
  auto changed = alter(admin.key, "bob newpass9");
  EXPECT_EQ(changed.outcome, CommandOutcome::Done);
  ASSERT_TRUE(changed.frames);
  for (const auto& frame : *changed.frames) EXPECT_EQ(frame.payload.find("newpass9"), std::string::npos);
  EXPECT_TRUE(verifies(3, "newpass9"));
  EXPECT_EQ(alter(gone_key(), "bob other99").frames, Frames{});
  EXPECT_TRUE(verifies(3, "newpass9"));
}

// A hostile 753 from an Admin or an Elite: each malformed or unstorable
// password gets the argument-error frame and nothing is stored. The refusal
// frame is read after the handler's first suspension, so a frame list that
// did not live as long as the handler showed here (under AddressSanitizer,
// or as garbage in the reply).
TEST_F(TargetCommandsTest, AlterPasswordRefusesMalformedPasswords) {
  struct Case {
    std::string_view what;
    std::string payload;
  };
  const Case cases[] = {
      {"empty payload", ""},
      {"target without a password", "WireUser"},
      {"control byte", std::string("WireUser pass\x01word")},
      {"DEL byte", std::string("WireUser pass\x7fword")},
      {"1,025 bytes", "WireUser " + std::string(1025, 'p')},
  };
  const testing::Frames refusal{{404, "wrong number of arguments"}};
  add_account("WireUser", 1, 7, "oldpass1");
  for (auto level : {registry::kLevelAdmin, registry::kLevelElite}) {
    auto actor = log_in(level == registry::kLevelAdmin ? "adm" : "boss", level);
    for (const auto& c : cases) {
      auto command = command_of(SessionCommandKind::ClientMessage, actor.key, 753, c.payload);
      if (auto parsed = protocol::parse_753(command.message)) command.parsed = std::move(*parsed);
      auto sent = execute(std::move(command));
      EXPECT_EQ(sent.outcome, CommandOutcome::Done) << c.what;
      EXPECT_EQ(sent.frames, refusal) << c.what << " at level " << static_cast<int>(level);
      EXPECT_TRUE(verifies(7, "oldpass1")) << c.what;
    }
  }
  // The longest storable password still passes.
  auto elite = log_in("chief", registry::kLevelElite);
  const std::string longest(1024, 'p');
  auto command = command_of(SessionCommandKind::ClientMessage, elite.key, 753, "WireUser " + longest);
  if (auto parsed = protocol::parse_753(command.message)) command.parsed = std::move(*parsed);
  EXPECT_EQ(execute(std::move(command)).frames, Frames{});
  EXPECT_TRUE(verifies(7, longest));
}

TEST_F(TargetCommandsTest, TargetDataPortAndSpeed) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  auto change = [&](const registry::SessionKey& key, std::uint16_t type, std::string_view payload) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, type, payload);
    if (auto parsed = protocol::parse_port_or_speed_change(command.message)) command.parsed = std::move(*parsed);
    return execute(std::move(command));
  };
  auto refused = change(alice.key, 613, "mod 6699");
  ASSERT_TRUE(refused.frames);
  EXPECT_EQ(refused.frames->size(), 1u) << "a User may not";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(change(gone_key(), 613, "alice 6699").frames, Frames{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED actor-state\n")
      << "a sender that is gone is an event line";
  (void)mod;
}

// A change carried out here, or meant for a user of a linked server, goes on
// to the links as the actor's 613 or 625; a refused one, or one that changed
// nothing, does not.
TEST_F(TargetCommandsTest, CarriedOutChangesGoOnToTheLinkedServers) {
  install_relay();
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("admin", registry::kLevelAdmin);
  registry::RemoteUserRecord far;
  far.nick = "far";
  far.link_generation = 4;
  far.route_id = 2;
  far.link_speed = 7;
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  auto change = [&](const registry::SessionKey& key, std::uint16_t type, std::string_view payload) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, type, payload);
    if (auto parsed = protocol::parse_port_or_speed_change(command.message)) command.parsed = std::move(*parsed);
    return execute(std::move(command));
  };
  using Broadcast = testing::RecordingRelay::Broadcast;
  struct Case {
    const registry::SessionKey* actor;
    std::uint16_t type;
    std::string payload;
    std::vector<Broadcast> relayed;
  };
  const Case cases[] = {
      {&mod.key, 625, "alice 5", {{625, "mod", "alice 5"}}},
      {&mod.key, 625, "alice 5", {}},  // already that speed
      {&mod.key, 625, "far 3", {{625, "mod", "far 3"}}},
      {&admin.key, 613, "alice 7000", {{613, "admin", "alice 7000"}}},
      {&mod.key, 613, "alice 7001", {}},  // a Moderator may not
      {&mod.key, 625, "nobody 3", {}},
      {&alice.key, 625, "far 2", {}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(relay_->mutex);
      relay_->broadcasts.clear();
    }
    (void)change(*c.actor, c.type, c.payload);
    std::vector<Broadcast> seen;
    if (c.relayed.empty()) {
      (void)brellix::testing::stays_false([&] { return !relay_->seen().empty(); });
    } else {
      (void)brellix::testing::wait_until([&] { return relay_->seen().size() >= c.relayed.size(); },
                                         std::chrono::milliseconds(500), std::chrono::milliseconds(10));
    }
    seen = relay_->seen();
    EXPECT_EQ(seen, c.relayed) << c.payload;
  }
}

}  // namespace
}  // namespace brellix::features
