#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "features/channels/force_enter.h"
#include "login_command_fixture.h"
#include "persistence/accounts/access_rules.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/passwords.h"
#include "persistence/consent_store.h"
#include "registry/registry_impl.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/friends.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::LoginAccepted;
using session_command::LoginRejected;
using session_command::LoginRejectedWithNotice;
using testing::Frames;

Frames welcome_of(const LoginAccepted& accepted) {
  registry::EncodedFrames frames;
  for (const auto* frame : {&accepted.welcome.first, &accepted.welcome.second, &accepted.welcome.third}) {
    if (*frame) frames.push_back(**frame);
  }
  return testing::split_frames(frames);
}

TEST_F(LoginCommandTest, UnregisteredLoginIsActivatedWithItsGreeting) {
  auto attempt = log_in_with("Bob secretpw 6699 \"nap 1.0\" 3");
  EXPECT_EQ(attempt.outcome, CommandOutcome::LoginActivated);
  ASSERT_TRUE(attempt.reply);
  auto* accepted = std::get_if<LoginAccepted>(&*attempt.reply);
  ASSERT_NE(accepted, nullptr);
  auto greeting = welcome_of(*accepted);
  ASSERT_EQ(greeting.size(), 3u);
  EXPECT_EQ(greeting[0], (testing::Frame{3, "anon@alias"}));
  EXPECT_EQ(greeting[1].type, 621);
  EXPECT_TRUE(greeting[1].payload.starts_with("version: ")) << greeting[1].payload;
  EXPECT_EQ(greeting[2], (testing::Frame{621, "server: srv [alias]"}));
  EXPECT_EQ(accepted->user_name, "Bob");
  ASSERT_TRUE(accepted->session_key);
  ASSERT_TRUE(accepted->registration);
  ASSERT_TRUE(accepted->share_session);
  EXPECT_TRUE(accepted->open_flag && accepted->open_flag->load());

  auto snapshot = registry_->snapshot_session(*accepted->session_key);
  ASSERT_TRUE(snapshot && *snapshot);
  const auto& identity = (*snapshot)->identity();
  EXPECT_EQ(identity.nick, "Bob");
  EXPECT_EQ(identity.level, registry::kLevelUser);
  EXPECT_EQ(identity.client_info, "nap 1.0");
  EXPECT_EQ(identity.data_port, 6699);
  EXPECT_EQ(identity.link_speed, 3);
  EXPECT_FALSE(identity.account_id);
  EXPECT_EQ(channel_sessions(), 1u);
  EXPECT_EQ(login_services_->opened_names, std::vector<std::string>{"bob"});
  EXPECT_TRUE(rejected_reasons(0).empty());

  // The session engine's end: the registration takes everything away.
  ASSERT_TRUE(accepted->registration->withdraw_terminal_guarded());
  ASSERT_TRUE(accepted->registration->clean_up_session());
  EXPECT_EQ(terminals(), 0u);
  EXPECT_EQ(channel_sessions(), 0u);
}

// Every login gets the acknowledgement of the server's alias in its own
// encoding, whatever the logins before it on the same worker were sent.
TEST_F(LoginCommandTest, TheAcknowledgementFollowsTheAliasAndTheEncoding) {
  struct Case {
    std::string_view nick;
    std::string alias;
    protocol::Encoding encoding;
    std::string ack;
    std::string server;
  };
  const Case cases[] = {
      {"Ann", "caf\xc3\xa9", protocol::Encoding::Cp932, "anon@caf?", "server: srv [caf?]"},
      {"Ben", "caf\xc3\xa9", protocol::Encoding::Utf8, "anon@caf\xc3\xa9", "server: srv [caf\xc3\xa9]"},
      {"Cid", "other", protocol::Encoding::Utf8, "anon@other", "server: srv [other]"},
      {"Dee", "srv", protocol::Encoding::Utf8, "anon@srv", "server: srv"},
      {"Eve", "caf\xc3\xa9", protocol::Encoding::Cp932, "anon@caf?", "server: srv [caf?]"},
  };
  for (const Case& c : cases) {
    auto p = pending(std::string(c.nick) + " secretpw 6699 \"nap 1.0\" 3", "192.0.2.50", 8888, c.encoding);
    EXPECT_EQ(run(login_executor(c.alias)->execute_session_command(std::move(p.command))).outcome,
              CommandOutcome::LoginActivated)
        << c.nick;
    auto reply = p.reply.try_receive();
    ASSERT_TRUE(reply) << c.nick;
    auto* accepted = std::get_if<LoginAccepted>(&*reply);
    ASSERT_NE(accepted, nullptr) << c.nick;
    auto greeting = welcome_of(*accepted);
    ASSERT_EQ(greeting.size(), 3u) << c.nick;
    EXPECT_EQ(greeting[0], (testing::Frame{3, c.ack})) << c.nick;
    EXPECT_TRUE(greeting[1].payload.starts_with("version: ")) << c.nick;
    EXPECT_EQ(greeting[2], (testing::Frame{621, c.server})) << c.nick;
  }
}

// A client on the local network with no global address known: its endpoint
// line and the local-to-global line follow each other, each whole on its own
// line, and the operation event is recorded.
TEST_F(LoginCommandTest, ALocalClientsEndpointAndLocal2GlobalLinesComeInOrder) {
  ::testing::internal::CaptureStderr();
  auto attempt = log_in_with("Bob secretpw 6699 \"nap 1.0\" 3", "10.0.0.2", 8888);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(attempt.outcome, CommandOutcome::LoginActivated);
  const std::string expected =
      "BRELLIX_LOGIN_ENDPOINT user=Bob ip=10.0.0.2 peer_port=40000 local_port=8888 client=nap 1.0 link_speed=3 "
      "data_port=6699\n"
      "BRELLIX_LOCAL2GLOBAL_UNRESOLVED user=Bob from=10.0.0.2\n";
  EXPECT_NE(lines.find(expected), std::string::npos) << lines;
  std::vector<std::string> keys;
  while (auto item = subscriber_->try_take()) {
    if (auto* feed = std::get_if<observability::OperationFeedItem>(&*item)) {
      auto event = nlohmann::json::parse(*feed->json);
      if (event["category"] == "local2global") {
        keys.push_back(event["messageKey"]);
        EXPECT_EQ(event["clientAddress"], "10.0.0.2");
        EXPECT_EQ(event["username"], "Bob");
      }
    }
  }
  EXPECT_EQ(keys, std::vector<std::string>{"local2global.unknown_external_address"});

  // A client with a public address writes the endpoint line alone.
  ::testing::internal::CaptureStderr();
  auto other = log_in_with("Cy secretpw 6699 \"nap 1.0\" 3", "192.0.2.60", 8888);
  const std::string public_lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(other.outcome, CommandOutcome::LoginActivated);
  EXPECT_NE(public_lines.find("BRELLIX_LOGIN_ENDPOINT user=Cy ip=192.0.2.60 peer_port=40000 local_port=8888 "
                              "client=nap 1.0 link_speed=3 data_port=6699\n"),
            std::string::npos)
      << public_lines;
  EXPECT_EQ(public_lines.find("LOCAL2GLOBAL"), std::string::npos) << public_lines;
}

// The MOTD names the server by the display name the settings hold when the
// login runs: a rename while the server runs shows at the next login, and
// an empty display name shows the server's own name.
TEST_F(LoginCommandTest, TheMotdShowsTheCurrentDisplayName) {
  settings::OpenNapSettings published;
  published.server_fqdn = "srv";
  published.motd = "Welcome to $server$";
  std::uint64_t revision = settings_->session_settings()->revision;
  struct Case {
    std::string_view display_name;
    std::string_view payload;
    std::string_view expected;
  };
  for (const Case& c : {Case{"", "ann pw 0 client 0", "Welcome to srv"},
                        Case{"Brellix_Hub", "ben pw 0 client 0", "Welcome to Brellix_Hub"},
                        Case{"Renamed", "cal pw 0 client 0", "Welcome to Renamed"}}) {
    published.display_name = std::string(c.display_name);
    ASSERT_TRUE(settings::publish_settings(*settings_, published, ++revision));
    auto attempt = log_in_with(c.payload);
    ASSERT_EQ(attempt.outcome, CommandOutcome::LoginActivated) << c.payload;
    auto* accepted = attempt.reply ? std::get_if<LoginAccepted>(&*attempt.reply) : nullptr;
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(testing::split_frames(accepted->welcome.list), (Frames{{621, std::string(c.expected)}}))
        << c.display_name;
  }
}

// The terminal keeps what its connection agreed about the client extension
// (9204, with 9400 and the declared fingerprint), so a transfer answer
// relayed to it later can carry the extension frames, and whether search
// hits get their hash lines (9274) and whether copies of its user's own
// private messages come as 9320 frames; a client that agreed nothing keeps
// no cookie.
TEST_F(LoginCommandTest, TheAgreedExtensionsAreKeptWithTheTerminal) {
  struct Case {
    std::optional<std::vector<std::uint16_t>> agreed;
    bool hash_proof;
    bool capability_9320;
    bool has_cookie;
    std::uint32_t value;
  };
  const Case cases[] = {
      {std::nullopt, false, false, false, 0},
      {std::vector<std::uint16_t>{9205}, false, false, false, 0},
      {std::vector<std::uint16_t>{9204}, false, false, true, 0},
      {std::vector<std::uint16_t>{9320}, false, true, false, 0},
      {std::vector<std::uint16_t>{9204, 9205, 9274, 9320, 9400}, true, true, true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto p = pending("User" + std::to_string(n++) + " secretpw 6699 client 3");
    p.command.login->negotiated_capabilities = c.agreed;
    p.command.login->hash_proof = c.hash_proof;
    p.command.login->capability_9320 = c.capability_9320;
    auto fingerprint = std::make_shared<session_command::FingerprintCell>();
    p.command.login->fingerprint = fingerprint;
    ASSERT_EQ(run(login_executor()->execute_session_command(std::move(p.command))).outcome, CommandOutcome::LoginActivated);
    auto reply = p.reply.try_receive();
    ASSERT_TRUE(reply);
    auto* accepted = std::get_if<LoginAccepted>(&*reply);
    ASSERT_NE(accepted, nullptr);
    auto snapshot = registry_->snapshot_session(*accepted->session_key);
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ((*snapshot)->identity().hash_proof, c.hash_proof);
    EXPECT_EQ((*snapshot)->identity().capability_9320, c.capability_9320);
    const auto cookie = (*snapshot)->authorization_cookie();
    ASSERT_EQ(cookie.has_value(), c.has_cookie);
    if (cookie) {
      EXPECT_EQ(cookie->value, c.value);
      EXPECT_EQ(cookie->handle, fingerprint);
    }
  }
}

TEST_F(LoginCommandTest, RegisteredLoginTakesTheAccountsLevel) {
  add_account("alice", 3, 7, "rightpw1");
  auto attempt = log_in_with("ALICE rightpw1 0 client 0");
  EXPECT_EQ(attempt.outcome, CommandOutcome::LoginActivated);
  auto* accepted = attempt.reply ? std::get_if<LoginAccepted>(&*attempt.reply) : nullptr;
  ASSERT_NE(accepted, nullptr);
  auto snapshot = registry_->snapshot_session(*accepted->session_key);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->identity().level, registry::kLevelAdmin);
  ASSERT_TRUE((*snapshot)->identity().account_id);
  EXPECT_EQ((*(*snapshot)->identity().account_id)[15], 7);
}

// Every refusal: its code (also the outcome), its frame, and the reason of
// its login.rejected event; nothing of the login stays in the registry.
// The login's own notices (here the level line of a Moderator) go to its
// terminal in one push; a terminal that takes nothing any more is one line,
// and the login stands.
TEST_F(LoginCommandTest, OwnNoticesTheTerminalRefusesAreOneLine) {
  add_account("mod", 2, 5, "modpw123");
  auto p = pending("mod modpw123 0 client 0");
  { auto closed = std::move(p.outbound); }
  ::testing::internal::CaptureStderr();
  auto outcome = run(login_executor()->execute_session_command(std::move(p.command))).outcome;
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, CommandOutcome::LoginActivated);
  EXPECT_NE(lines.find("BRELLIX_LOGIN_STATE_NOTICE_DEGRADED own-notice\n"), std::string::npos) << lines;

  // A User has no own notice: nothing is pushed and nothing is written.
  add_account("ann", 1, 6, "annpw123");
  auto quiet = pending("ann annpw123 0 client 0");
  { auto closed = std::move(quiet.outbound); }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(login_executor()->execute_session_command(std::move(quiet.command))).outcome, CommandOutcome::LoginActivated);
  lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find("own-notice"), std::string::npos) << lines;
}

TEST_F(LoginCommandTest, EachRefusalHasItsCodeFrameAndReason) {
  add_account("alice", 1, 1, "rightpw1");
  auto carol = log_in("carol", registry::kLevelUser);
  auto watcher = log_in("watcher", registry::kLevelAdmin);
  struct Case {
    std::string_view label;
    std::function<void(settings::OpenNapSettings&)> setup;
    std::string_view payload;
    std::uint8_t code;
    std::optional<std::string> frame;  // absent: no frame
    std::optional<std::string> reason;  // absent: no login.rejected event
    std::string_view peer = "192.0.2.50";
    std::uint16_t local_port = 8888;
    protocol::Encoding encoding = protocol::Encoding::Cp932;
  };
  auto none = [](settings::OpenNapSettings&) {};
  const Case cases[] = {
      {"wrong password", none, "alice wrongpw 0 client 0", 3, "Invalid user name or password", "wrong_password"},
      {"registered only", [](auto& s) { s.allow_unregistered = false; }, "nobody pw 0 client 0", 1,
       "Only registered users are allowed to login", std::nullopt},
      {"online name", none, "Carol pw 0 client 0", 4, "Another user with this name is online", "duplicate"},
      {"console name", none, "admin pw 0 client 0", 4, "Another user with this name is online", "duplicate"},
      {"blocked data port",
       [](auto& s) {
         s.block_transfer_port = true;
         s.blocked_transfer_ports = {6699};
       },
       "dave pw 6699 client 0", 0, "This server does not allow data port 6699.", "port"},
      {"trap port",
       [](auto& s) {
         s.enable_trap_port = true;
         s.trap_ports = {7777};
       },
       "dave pw 0 client 0", 0, "You are connecting to a port that must not be used.", "port", "192.0.2.50", 7777},
      {"invalid name", none, "bad*name pw 0 client 0", 0, std::nullopt, "invalid_username"},
      {"undecodable name", none, "\xff\xfe pw 0 client 0", 6, std::nullopt, "invalid_username", "192.0.2.50", 8888,
       protocol::Encoding::Utf8},
      {"same address", [](auto& s) { s.max_connections_per_ip = 1; }, "dave pw 0 client 0", 0,
       "Too many users from the same IP", "connection_limit", "192.0.2.1"},
      {"server full", [](auto& s) { s.max_sessions = 2; }, "dave pw 0 client 0", 5, "This server is full (2 users)",
       "server_full"},
      {"client rule",
       [](auto& s) {
         settings::ClientBlockRule rule;
         rule.enabled = true;
         rule.pattern = "badclient";
         s.client_block_rules = {rule};
       },
       "dave pw 0 badclient 0", 0, "software badclient is blocked.", "client"},
      {"access rule", none, "evil pw 0 client 0", 0, "You are banned: flooding", "banned"},
  };
  persistence::NewBan ban;
  ban.id = persistence::Blob(16, 9);
  ban.username = "evil";
  ban.banned_at_utc = "2020-01-01T00:00:00Z";
  ban.banned_at = 1577836800;
  ban.reason = "flooding";
  ban.admin = "op";
  ASSERT_TRUE(persistence::add_ban(*database_, ban));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto saved = snapshot_;
    c.setup(snapshot_);
    const std::uint64_t before = terminals();
    auto attempt = log_in_with(c.payload, c.peer, c.local_port, c.encoding);
    snapshot_ = saved;
    expect_refused(attempt, c.code, c.frame);
    auto reasons = rejected_reasons(c.reason ? 1 : 0);
    EXPECT_EQ(reasons, c.reason ? std::vector<std::string>{*c.reason} : std::vector<std::string>{});
    EXPECT_EQ(terminals(), before);
    EXPECT_FALSE(name_held("dave"));
    EXPECT_FALSE(name_held("alice"));
    EXPECT_EQ(channel_sessions(), 0u);
  }
  // The refused unregistered login went to the operators' wallop, once.
  EXPECT_EQ(wallop_counters_->wallop_dispatch_enqueued.load(), 1u);
  std::vector<std::string> refusals;
  for (const auto& frame : testing::drain(watcher).frames) {
    if (frame.payload.find("Unregistered login rejected") != std::string::npos) refusals.push_back(frame.payload);
  }
  EXPECT_EQ(refusals, std::vector<std::string>{"[srv] Unregistered login rejected: username=nobody / IP=192.0.2.50 / "
                                               "client=client / reason=Only registered users are allowed to login"});
  // The holder of a name that someone else tried was told.
  auto told = testing::drain(carol);
  EXPECT_FALSE(told.frames.empty());
}

// The refusals that need a server setting, a rule or an earlier login:
// each with its code, frame (absent: none) and reason.
TEST_F(LoginCommandTest, RefusalsOfSettingsRulesAndAccountsHaveTheirCodeFrameAndReason) {
  add_account("gina", 1, 7, "ginapw12");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "main.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE users SET enabled = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  access_rules_ = database_;
  ASSERT_TRUE(persistence::insert_access_rule(persistence::AccessRuleStore{database_}, "198.51.100.0/24",
                                              persistence::AccessRuleAction::DenyAlways, true));
  const std::string common = persistence::hash_password("letmein1").value();
  struct Case {
    std::string_view label;
    std::function<void(settings::OpenNapSettings&)> setup;
    std::string_view payload;
    std::string_view peer;
    std::uint8_t code;
    std::optional<std::string> frame;
    std::string reason;
  };
  auto none = [](settings::OpenNapSettings&) {};
  const Case cases[] = {
      {"disabled account", none, "gina ginapw12 0 client 0", "192.0.2.50", 2, std::nullopt, "account_disabled"},
      {"common password", [&](auto& s) { s.common_password = common; }, "dave wrongpw1 0 client 0", "192.0.2.50", 3,
       "That password cannot be used to log in to this server.", "common_password"},
      {"access rule", none, "dave pw 0 client 0", "198.51.100.7", 0, "Invalid user name or password",
       "access_restricted"},
      {"login rate", [](auto& s) { s.max_new_logins_per_minute = 1; }, "dave pw 0 client 0", "192.0.2.50", 0,
       "This server is full (1 users)", "server_full"},
  };
  // The login that fills the one-a-minute window of the last case (it stays
  // online while its reply is held); the common password it knows lets it in.
  const auto plain = snapshot_;
  snapshot_.max_new_logins_per_minute = 1;
  snapshot_.common_password = common;
  const auto hugo = log_in_with("hugo letmein1 0 client 0", "192.0.2.60");
  ASSERT_EQ(hugo.outcome, CommandOutcome::LoginActivated);
  snapshot_ = plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto saved = snapshot_;
    c.setup(snapshot_);
    auto attempt = log_in_with(c.payload, c.peer);
    snapshot_ = saved;
    expect_refused(attempt, c.code, c.frame);
    EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{c.reason});
    EXPECT_EQ(terminals(), 1u);
  }
}

// The access rules are read at every login, in the account lookup's
// snapshot: a rule list that cannot be read refuses the login as restricted
// (not as a failed account lookup), and once another connection repairs it
// the next login from the same address is admitted.
TEST_F(LoginCommandTest, AnUnreadableRuleListRefusesAsRestrictedUntilRepaired) {
  access_rules_ = database_;
  ASSERT_TRUE(persistence::insert_access_rule(persistence::AccessRuleStore{database_}, "203.0.113.0/24",
                                              persistence::AccessRuleAction::DenyAlways, true));
  auto change_rules = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "main.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  change_rules("PRAGMA ignore_check_constraints = 1; UPDATE access_control_rules SET action = 'unknown-action'");
  auto refused = log_in_with("dave pw 0 client 0", "192.0.2.50");
  expect_refused(refused, 0, "Invalid user name or password");
  EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"access_restricted"});
  EXPECT_EQ(terminals(), 0u);

  change_rules("UPDATE access_control_rules SET action = 'deny-always'");
  auto admitted = log_in_with("dave pw 0 client 0", "192.0.2.50");
  EXPECT_EQ(admitted.outcome, CommandOutcome::LoginActivated);
  EXPECT_EQ(terminals(), 1u);
}

TEST_F(LoginCommandTest, ClosedGateRefusesBeforeAnythingIsRecorded) {
  login_services_->gate_closed = true;
  auto attempt = log_in_with("dave pw 0 client 0");
  EXPECT_EQ(attempt.outcome, session_command::login_rejected(session_command::RegisteredLoginRejection::Infrastructure));
  ASSERT_TRUE(attempt.reply);
  EXPECT_TRUE(std::holds_alternative<LoginRejected>(*attempt.reply));
  EXPECT_TRUE(rejected_reasons(0).empty());
  EXPECT_EQ(terminals(), 0u);
}

TEST_F(LoginCommandTest, HubModeAdmitsModeratorsAndAboveOnly) {
  add_account("user1", 1, 1, "userpw12");
  add_account("mod1", 2, 2, "modpw123");
  login_services_->hub = true;
  for (std::string_view payload : {"user1 userpw12 0 client 0", "stranger pw 0 client 0"}) {
    SCOPED_TRACE(payload);
    auto attempt = log_in_with(payload);
    expect_refused(attempt, 0, "Permission denied");
    EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"level"});
    EXPECT_EQ(terminals(), 0u);
  }
  EXPECT_EQ(log_in_with("mod1 modpw123 0 client 0").outcome, CommandOutcome::LoginActivated);
  // Off again: everybody may log in.
  login_services_->hub = false;
  EXPECT_EQ(log_in_with("user1 userpw12 0 client 0").outcome, CommandOutcome::LoginActivated);
}

TEST_F(LoginCommandTest, ShareFailuresRefuseOnlyWhenTerminal) {
  login_services_->share_failure = ShareOpenFailure{"share-storage-closed", true};
  ::testing::internal::CaptureStderr();
  auto refused = log_in_with("dave pw 0 client 0");
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.outcome, session_command::login_rejected(session_command::RegisteredLoginRejection::Infrastructure));
  EXPECT_NE(lines.find("BRELLIX_SHARE_SESSION_ACTIVATION_FAILED user=dave ip=192.0.2.50 "
                       "error_id=share-storage-closed\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"share_activation_failed"});
  EXPECT_EQ(terminals(), 0u);
  EXPECT_EQ(channel_sessions(), 0u);

  login_services_->share_failure = ShareOpenFailure{"share-writer-queue-closed", false};
  ::testing::internal::CaptureStderr();
  auto without = log_in_with("dave pw 0 client 0");
  lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(without.outcome, CommandOutcome::LoginActivated);
  EXPECT_NE(lines.find("error_id=share-writer-queue-closed login=without-shares\n"), std::string::npos) << lines;
  auto* accepted = std::get_if<LoginAccepted>(&*without.reply);
  ASSERT_NE(accepted, nullptr);
  EXPECT_FALSE(accepted->share_session);
  EXPECT_EQ(terminals(), 1u);
}

// The server console's name is taken whatever the letter case of a login;
// a name that only begins or ends like it is not.
TEST_F(LoginCommandTest, TheConsoleNameIsTakenInAnyLetterCase) {
  {
    auto cell = settings_->console_name.write();
    ASSERT_TRUE(cell);
    **cell = "Keeper";
  }
  const auto duplicate = session_command::login_rejected(session_command::RegisteredLoginRejection::DuplicateUsername);
  struct Case {
    std::string_view payload;
    bool taken;
  };
  const Case cases[] = {
      {"keeper pw 0 client 0", true},   {"KEEPER pw 0 client 0", true}, {"Keeper pw 0 client 0", true},
      {"keepers pw 0 client 0", false}, {"keepe pw 0 client 0", false}, {"xeeper pw 0 client 0", false},
  };
  for (const auto& c : cases) {
    const auto outcome = log_in_with(c.payload).outcome;
    if (c.taken) {
      EXPECT_EQ(outcome, duplicate) << c.payload;
    } else {
      EXPECT_EQ(outcome, CommandOutcome::LoginActivated) << c.payload;
    }
  }
}

// Logins tried again and again on an online name tell its user once per
// source address (an IPv6 /64 counts as one), not once per attempt: an
// empty 748 below Moderator, the notice text from Moderator up.
TEST_F(LoginCommandTest, AttemptsOnAnOnlineNameTellItsUserOncePerSourceAddress) {
  auto carol = log_in("carol", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  const auto duplicate = session_command::login_rejected(session_command::RegisteredLoginRejection::DuplicateUsername);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(log_in_with("Carol pw 0 client 0").outcome, duplicate);
    EXPECT_EQ(log_in_with("Mod pw 0 client 0", "2001:db8:1:2::7").outcome, duplicate);
  }
  EXPECT_EQ(testing::drain(carol).frames, (Frames{{748, ""}}));
  EXPECT_EQ(testing::drain(mod).frames,
            (Frames{{404, "Someone (client,2001:db8:1:2::7) is trying to use your nic"}}));

  EXPECT_EQ(log_in_with("Carol pw 0 client 0", "192.0.2.51").outcome, duplicate);
  EXPECT_EQ(log_in_with("Mod pw 0 client 0", "2001:db8:1:2::8").outcome, duplicate);
  EXPECT_EQ(log_in_with("Mod pw 0 client 0", "2001:db8:1:3::1").outcome, duplicate);
  EXPECT_EQ(testing::drain(carol).frames, (Frames{{748, ""}}));
  EXPECT_EQ(testing::drain(mod).frames,
            (Frames{{404, "Someone (client,2001:db8:1:3::1) is trying to use your nic"}}));
}

TEST_F(LoginCommandTest, ASecondTerminalNeedsMultiLoginAndAnAccount) {
  add_account("alice", 1, 1, "rightpw1");
  auto first = log_in_with("alice rightpw1 0 client 0");
  ASSERT_EQ(first.outcome, CommandOutcome::LoginActivated);
  auto refused = log_in_with("alice rightpw1 0 client 0", "192.0.2.51");
  EXPECT_EQ(refused.outcome,
            session_command::login_rejected(session_command::RegisteredLoginRejection::DuplicateUsername));
  snapshot_.multi_login_enabled = true;
  auto second = log_in_with("alice rightpw1 0 client 0", "192.0.2.51");
  EXPECT_EQ(second.outcome, CommandOutcome::LoginActivated);
  EXPECT_EQ(terminals(), 2u);
}

// A guild peer's user of the same name holds a free name, but not one this
// server's own user is logged in under: that user's second terminal goes by
// the multi-login rule.
TEST_F(LoginCommandTest, AGuildPeersUserOfTheNameTakesOnlyAFreeName) {
  struct Guild : features::GuildPort {
    std::set<std::string> names;
      std::optional<bool> presence_contains(std::string_view key) override { return names.contains(std::string(key)); }
    };
  auto guild = std::make_shared<Guild>();
  guild_ = guild;
  add_account("alice", 1, 1, "rightpw1");
  add_account("bob", 1, 2, "rightpw2");
  snapshot_.multi_login_enabled = true;
  const auto duplicate =
      session_command::login_rejected(session_command::RegisteredLoginRejection::DuplicateUsername);
  auto first = log_in_with("alice rightpw1 0 client 0");
  ASSERT_EQ(first.outcome, CommandOutcome::LoginActivated);
  guild->names = {"alice", "bob"};
  EXPECT_EQ(log_in_with("bob rightpw2 0 client 0").outcome, duplicate);
  auto second = log_in_with("alice rightpw1 0 client 0", "192.0.2.51");
  EXPECT_EQ(second.outcome, CommandOutcome::LoginActivated);
  EXPECT_EQ(terminals(), 2u);
}

// An older terminal of the user from the same address that has answered a
// probe before and does not answer now is ghost-killed; once its session
// has ended the new login takes the name.
TEST_F(LoginCommandTest, AStaleTerminalFromTheSameAddressIsReclaimedFirst) {
  add_account("alice", 1, 1, "rightpw1");
  snapshot_.server_liveness_probe.reply_timeout_ms = 20;
  auto first = log_in_with("alice rightpw1 0 client 0");
  ASSERT_EQ(first.outcome, CommandOutcome::LoginActivated);
  auto* old = std::get_if<LoginAccepted>(&*first.reply);
  ASSERT_NE(old, nullptr);
  // Never answered a probe: it cannot be judged stale.
  auto refused = log_in_with("alice rightpw1 0 client 0");
  EXPECT_EQ(refused.outcome,
            session_command::login_rejected(session_command::RegisteredLoginRejection::DuplicateUsername));
  // A wrong password reclaims nothing either.
  registry_->mark_ping_answered(*old->session_key);
  auto wrong = log_in_with("alice wrongpw1 0 client 0");
  EXPECT_EQ(wrong.outcome,
            session_command::login_rejected(session_command::RegisteredLoginRejection::DuplicateUsername));
  EXPECT_EQ(terminals(), 1u);

  // The old session ends once it is told to close, as its engine would.
  std::thread old_session([&] {
    (void)brellix::testing::wait_until([&] { return first.close_requests->borrow(); }, std::chrono::seconds(4),
                                       std::chrono::milliseconds(2));
    (void)old->registration->withdraw_terminal_guarded();
    (void)old->registration->clean_up_session();
    first.outbound.reset();
  });
  auto again = log_in_with("alice rightpw1 0 client 0");
  old_session.join();
  EXPECT_EQ(again.outcome, CommandOutcome::LoginActivated);
  EXPECT_EQ(terminals(), 1u);
}

TEST_F(LoginCommandTest, ASessionGoneBeforeTheHandOverLeavesNothing) {
  auto p = pending("dave pw 0 client 0");
  { auto gone = std::move(p.reply); }
  auto outcome = run(login_executor()->execute_session_command(std::move(p.command))).outcome;
  EXPECT_EQ(outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"disconnected_during_login"});
  EXPECT_EQ(terminals(), 0u);
  EXPECT_EQ(channel_sessions(), 0u);
  EXPECT_EQ(login_services_->live_shares->load(), 0);
  EXPECT_FALSE(name_held("dave"));
}

// A client on the local network is registered under the configured global
// address and told so after its message of the day; other clients are not.
TEST_F(LoginCommandTest, ALocalClientIsShownUnderTheGlobalAddress) {
  snapshot_.local2global_external_address = settings::Ipv4Address{{203, 0, 113, 7}};
  struct Case {
    std::string_view payload;
    std::string_view peer;
    std::string_view registered;
    bool notice;
  };
  for (const Case& c : {Case{"lan pw 0 client 0", "192.168.1.20", "203.0.113.7", true},
                        Case{"wan pw 0 client 0", "192.0.2.51", "192.0.2.51", false}}) {
    auto attempt = log_in_with(c.payload, c.peer);
    EXPECT_EQ(attempt.outcome, CommandOutcome::LoginActivated) << c.peer;
    auto* accepted = attempt.reply ? std::get_if<LoginAccepted>(&*attempt.reply) : nullptr;
    ASSERT_NE(accepted, nullptr);
    auto lines = testing::split_frames(accepted->welcome.list);
    const bool told = !lines.empty() && lines.back() == testing::Frame{621,
                                                                       "local2global: Your IP Address converted "
                                                                       "from:192.168.1.20 to:203.0.113.7"};
    EXPECT_EQ(told, c.notice) << c.peer;
    auto snapshot = registry_->snapshot_session(*accepted->session_key);
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ((*snapshot)->peer_address.text(), c.registered);
  }
}

// A friend's login is told to the operators; another account's is not.
TEST_F(LoginCommandTest, AFriendsLoginIsToldToTheOperators) {
  add_account("gina", 1, 8, "ginapw12");
  add_account("hank", 1, 9, "hankpw12");
  registry::AccountId gina{};
  gina[0] = 0x42;
  gina[15] = 8;
  ASSERT_TRUE(persistence::set_friend_account(*database_, gina, true));
  auto op = log_in("op", registry::kLevelModerator);
  auto user = log_in("someone", registry::kLevelUser);

  EXPECT_EQ(log_in_with("hank hankpw12 0 client 0").outcome, CommandOutcome::LoginActivated);
  EXPECT_TRUE(testing::drain(op).frames.empty());
  EXPECT_EQ(log_in_with("gina ginapw12 0 \"nap 1.0\" 0").outcome, CommandOutcome::LoginActivated);
  auto told = testing::drain(op).frames;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].payload.find("Friend gina (nap 1.0, 192.0.2.50) has logged in."), std::string::npos)
      << told[0].payload;
  EXPECT_TRUE(testing::drain(user).frames.empty());
}

// A login from an address whose rule asks for consent at every login loses
// the stored approval; a login from elsewhere keeps it.
TEST_F(LoginCommandTest, AClearConsentRuleTakesTheApprovalAway) {
  auto current = *settings_->session_settings();
  current.revision += 1;
  current.consent.enabled = true;
  current.consent.accept_phrase = "I agree";
  ASSERT_TRUE(settings_->offer_session_settings(current));
  settings::ConsentDocument consent;
  consent.enabled = true;
  consent.accept_phrase = "I agree";
  access_rules_ = database_;
  ASSERT_TRUE(persistence::insert_access_rule(persistence::AccessRuleStore{database_}, "10.9.0.0/16",
                                              persistence::AccessRuleAction::ClearConsent, true));
  const persistence::LoginConsentStore store{*database_, {}};
  auto approved = [&](std::string_view name) {
    auto state = persistence::read_login_consent(*database_, consent, name, 1'000'000'000);
    EXPECT_TRUE(state);
    return state && *state == persistence::ConsentState::Approved;
  };
  for (std::string_view name : {"kate", "liam"}) {
    auto attempt = persistence::record_consent_attempt(store, consent, name, "I agree", 1'000'000'000);
    ASSERT_TRUE(attempt && *attempt == persistence::ConsentAttempt::Accepted);
    ASSERT_TRUE(approved(name));
  }

  EXPECT_EQ(log_in_with("kate pw 0 client 0", "10.9.1.2").outcome, CommandOutcome::LoginActivated);
  EXPECT_EQ(log_in_with("liam pw 0 client 0", "192.0.2.52").outcome, CommandOutcome::LoginActivated);
  EXPECT_FALSE(approved("kate"));
  EXPECT_TRUE(approved("liam"));
}

// The terminal keeps its connection's ports; the login counter counts a
// user's first terminal only and the peak follows the distinct online users.
TEST_F(LoginCommandTest, PortsAndLoginStatistics) {
  login_services_->statistics = std::make_shared<observability::ActivityCounters>();
  auto& statistics = *login_services_->statistics;
  add_account("mona", 1, 10, "monapw12");
  snapshot_.multi_login_enabled = true;

  auto first = log_in_with("mona monapw12 0 client 0", "192.0.2.50", 7777);
  ASSERT_EQ(first.outcome, CommandOutcome::LoginActivated);
  auto* accepted = first.reply ? std::get_if<LoginAccepted>(&*first.reply) : nullptr;
  ASSERT_NE(accepted, nullptr);
  auto snapshot = registry_->snapshot_session(*accepted->session_key);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->remote_port, 40000);
  EXPECT_EQ((*snapshot)->local_port, 7777);
  EXPECT_EQ(statistics.logins.load(), 1u);
  EXPECT_EQ(statistics.online_users_peak.load(), 1u);

  ASSERT_EQ(log_in_with("mona monapw12 0 client 0", "192.0.2.51").outcome, CommandOutcome::LoginActivated);
  EXPECT_EQ(statistics.logins.load(), 1u);
  EXPECT_EQ(statistics.online_users_peak.load(), 1u);

  statistics.logins = UINT64_MAX;
  ASSERT_EQ(log_in_with("nell pw 0 client 0").outcome, CommandOutcome::LoginActivated);
  EXPECT_EQ(statistics.logins.load(), UINT64_MAX);
  EXPECT_EQ(statistics.online_users_peak.load(), 2u);
}

// After the hand-over an account that had no password takes the one typed
// at the login; an account with a password keeps it. No force-enter settling
// is left behind that nothing would end (it would refuse the user's searches).
TEST_F(LoginCommandTest, TheHandOverClaimsAnUnsetPasswordAndLeavesNoSettling) {
  auto force_enter = std::make_shared<features::ForceEnterState>();
  services_.commands.force_enter = force_enter;
  add_account("erin", 1, 5, "erinpw12");
  add_account("fred", 1, 6, "fredpw12");
  registry::AccountId erin{};
  erin[0] = 0x42;
  erin[15] = 5;
  ASSERT_TRUE(persistence::clear_account_password(*database_, erin, "test"));

  auto claimed = log_in_with("erin typedpw1 0 client 0");
  EXPECT_EQ(claimed.outcome, CommandOutcome::LoginActivated);
  EXPECT_TRUE(verifies(5, "typedpw1"));
  auto* accepted = claimed.reply ? std::get_if<LoginAccepted>(&*claimed.reply) : nullptr;
  ASSERT_NE(accepted, nullptr);
  ASSERT_TRUE(accepted->session_key);
  EXPECT_FALSE(features::is_session_in_force_enter_set(*force_enter, *accepted->session_key));

  auto kept = log_in_with("fred fredpw12 0 client 0");
  EXPECT_EQ(kept.outcome, CommandOutcome::LoginActivated);
  EXPECT_TRUE(verifies(6, "fredpw12"));
}

}  // namespace
}  // namespace brellix::features
