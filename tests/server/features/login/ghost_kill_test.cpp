#include "features/login/ghost_kill.h"
#include "features/login/ghost_reclaim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "channels/channel_join.h"
#include "channels/channel_links.h"
#include "registry/login_check.h"
#include "registry/session_cleanup.h"
#include "runtime/clock.h"
#include "server/channels/channel_fixture.h"
#include "server/features/command/commands_fixture.h"
#include "testkit/database_runtime_fixture.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using namespace std::chrono_literals;
using testing::DatabaseFrame;
using testing::DatabaseTerminal;

// Accounts by name key with their id byte and password (empty: none);
// nothing else.
class FakeAccounts final : public registry::LoginStore {
 public:
  void add(std::string key, std::uint8_t id_byte, std::string password) {
    std::lock_guard lock(mutex_);
    accounts_[key] = {id_byte, std::move(password)};
  }
  registry::StoreResult<std::optional<registry::StoredAccount>> find_registered_user_by_key(
      std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto found = accounts_.find(std::string(key));
    if (found == accounts_.end()) return std::optional<registry::StoredAccount>{};
    registry::StoredAccount account;
    account.id = id_of(found->second.first);
    account.username = found->first;
    return account;
  }
  registry::StoreResult<bool> is_friend_account(const registry::AccountId&) override { return false; }
  registry::StoreResult<bool> is_account_enabled(const registry::AccountId&) override { return true; }
  registry::StoreResult<std::optional<registry::BanRow>> find_matching_ban(std::string_view, std::string_view,
                                                                          std::uint64_t) override {
    return std::optional<registry::BanRow>{};
  }
  registry::StoreResult<registry::ReissueAnswer> complete_password_reissue(const registry::AccountId&,
                                                                           std::string_view, std::int64_t) override {
    return registry::ReissueAnswer::NonePending;
  }
  registry::StoreResult<registry::LoginPasswordAnswer> verify_login_password(const registry::AccountId& account,
                                                                             std::string_view password) override {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : accounts_) {
      if (id_of(value.first) == account) {
        if (value.second.empty()) return registry::LoginPasswordAnswer::Unset;
        return value.second == password ? registry::LoginPasswordAnswer::Verified
                                        : registry::LoginPasswordAnswer::Mismatch;
      }
    }
    return registry::LoginPasswordAnswer::Mismatch;
  }

  static registry::AccountId id_of(std::uint8_t byte) {
    registry::AccountId id{};
    id[0] = 0x42;
    id[15] = byte;
    return id;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::uint8_t, std::string>> accounts_;
};

// The link side of a ghost kill: records the wallops and the offline
// relays (8014) it was handed.
struct RecordingGhostLinks final : LinkedServersPort {
  std::mutex mutex;  // guards wallops and offline
  std::vector<std::pair<std::uint32_t, std::string>> wallops;
  std::vector<std::string> offline;
  runtime::Awaitable<bool> relay_wallop_to_links(std::uint32_t category, std::string text) override {
    std::lock_guard lock(mutex);
    wallops.emplace_back(category, std::move(text));
    co_return true;
  }
  runtime::Awaitable<bool> relay_user_offline(std::string name) override {
    std::lock_guard lock(mutex);
    offline.push_back(std::move(name));
    co_return true;
  }
};

bool contains(const std::vector<DatabaseFrame>& frames, const DatabaseFrame& wanted) {
  return std::find(frames.begin(), frames.end(), wanted) != frames.end();
}

class GhostKillTest : public testing::HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    auto auth = registry::LoginAuth::create({accounts_, &scheduler_.blocking_pool(), 2, 2});
    ASSERT_TRUE(auth);
    login_auth_ = *auth;
    accounts_->add("ghost", 7, "secret");
  }

  // A registered terminal of "ghost" from 192.0.2.1 whose client has answered pings.
  DatabaseTerminal old_terminal(bool answered_ping = true) {
    auto terminal = log_in("ghost", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
    if (answered_ping) registry_->mark_ping_answered(terminal.key);
    return terminal;
  }

  registry::SessionSnapshot snapshot(const DatabaseTerminal& terminal) {
    return registry_->snapshot_session(terminal.key)->value();
  }

  ReclaimContext context(runtime::SteadyTime deadline) {
    return ReclaimContext{runtime(), &clock_, deadline, 5000, {&ghost_links_}, new_close_rx_};
  }

  ReclaimingLogin new_login(std::string password) {
    return ReclaimingLogin{"ghost", registry::make_secret(password), registry::PeerAddress::v4(192, 0, 2, 1), 4001,
                           8888, registry::SessionId::random()};
  }

  // Runs the reclaim on its own thread; the test drives the clock.
  std::future<ReclaimResult> start_reclaim(ReclaimContext& ctx, registry::SessionSnapshot old,
                                           const ReclaimingLogin& login) {
    return std::async(std::launch::async, [this, &ctx, old = std::move(old), &login]() mutable {
      return scheduler_.block_on(reclaim_ghost_login(ctx, std::move(old), login)).value();
    });
  }

  // Moves the clock on until the reclaim has finished.
  template <typename T>
  T drive_to_end(std::future<T>& pending) {
    while (pending.wait_for(5ms) != std::future_status::ready) clock_.advance(10ms);
    return pending.get();
  }

  // Waits (in real time) until the terminal has been asked to close.
  static void await_close_request(DatabaseTerminal& terminal) {
    (void)brellix::testing::wait_until([&] { return terminal.close_requests.has_changed().value_or(false); }, 1s, 2ms);
  }

  static GhostKillRequest server_kill(registry::SessionSnapshot target, bool all_terminals) {
    auto nick = target.identity().nick.str();
    return GhostKillRequest{std::move(target), nick,
                            observability::new_admin_action(observability::NoticeKind::GhostKill,
                                                            observability::NoticeSourceKind::Server, "srv", nick),
                            all_terminals, 4001, 8888};
  }

  // The old session's end: out of the registry, its queue closed.
  void end_session(DatabaseTerminal& terminal) {
    (void)registry_->withdraw_terminal(terminal.key);
    auto removal = registry::begin_terminal_removal(*registry_, terminal.key, true, false);
    ASSERT_TRUE(removal && *removal);
    ASSERT_TRUE(registry::detach_terminal(*registry_, terminal.key, std::move(**removal)).value_or(false));
    terminal.outbound.close();
  }

  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  brellix::testing::ManualClock clock_;
  RecordingGhostLinks ghost_links_;
  runtime::WatchSender<bool> new_close_tx_ = runtime::make_watch(false).first;
  runtime::WatchReceiver<bool> new_close_rx_ = new_close_tx_.subscribe();
};

TEST(ProbeWait, SmallerOfTheCheckedTimeoutAndHalfTheTimeLeft) {
  const runtime::SteadyTime now{std::chrono::seconds(100)};
  struct Case {
    std::uint64_t timeout_ms;
    std::chrono::milliseconds left;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {5000, 3s, 1500ms}, {5000, 60s, 5000ms}, {200, 60s, 200ms},  {0, 60s, 5000ms},
      {10001, 60s, 5000ms}, {10000, 60s, 10000ms}, {5000, 0s, 0ms}, {5000, -1s, 0ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_wait(c.timeout_ms, now, now + c.left), c.expected) << c.timeout_ms << " " << c.left.count();
  }
}

TEST_F(GhostKillTest, LocalGhostIsToldWalloppedRelayedAndClosed) {
  auto op = log_in("op", registry::kLevelAdmin);
  auto old = old_terminal();
  auto rt = runtime();
  run(run_ghost_kill(rt, server_kill(snapshot(old), false), {&ghost_links_}));

  auto item = old.outbound.try_receive();
  ASSERT_TRUE(item);
  auto* close = std::get_if<registry::FramesThenCloseItem>(&*item);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(testing::split_database_frames(close->frames), (std::vector<DatabaseFrame>{{404, "killed by ghost: ghosting"}}));
  EXPECT_TRUE(contains(testing::drain_database(op), {404, "ghost killed ghost: ghosting"}));
  ASSERT_EQ(ghost_links_.wallops.size(), 1u);
  EXPECT_EQ(ghost_links_.wallops[0], std::make_pair(kWallopCategoryGhost, std::string("ghost killed ghost: ghosting")));
  EXPECT_EQ(ghost_links_.offline, std::vector<std::string>{"ghost"});
  EXPECT_EQ(registry_->read_terminal_close_mark(old.key), registry::ghost_kill_close_mark(4001, 8888));
}

TEST_F(GhostKillTest, AUserWithAnotherTerminalKeepsItAndLinksAreNotTold) {
  auto old = old_terminal();
  auto other = log_in("ghost", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  auto rt = runtime();
  run(run_ghost_kill(rt, server_kill(snapshot(old), false), {&ghost_links_}));
  EXPECT_TRUE(ghost_links_.offline.empty());
  EXPECT_TRUE(testing::drain_database(other).empty());
  EXPECT_FALSE(testing::drain_database(old).empty());

  // With every terminal asked for, the other one is closed too and the user is gone.
  auto third = log_in("ghost", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  run(run_ghost_kill(rt, server_kill(snapshot(third), true), {&ghost_links_}));
  EXPECT_EQ(ghost_links_.offline, std::vector<std::string>{"ghost"});
  EXPECT_TRUE(contains(testing::drain_database(other), {404, "killed by ghost: ghosting"}));
}

TEST_F(GhostKillTest, RemoteGhostLeavesTheTableAndItsWatchersAreTold) {
  registry::RemoteUserRecord far;
  far.nick = "far";
  far.link_generation = 3;
  far.route_id = 9;
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  auto rt = runtime();
  GhostKillRequest request{far, "me",
                           observability::new_admin_action(observability::NoticeKind::Kill,
                                                           observability::NoticeSourceKind::Actor, "me", "far"),
                           false, 0, 0};
  run(run_ghost_kill(rt, std::move(request), {&ghost_links_}));
  auto again = remote_users_->lookup_remote_user("far");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(ghost_links_.offline, std::vector<std::string>{"far"});
}

// The local members of the channels a killed remote user was in see it
// leave, and its link's count there goes with it; other channels hear
// nothing.
TEST_F(GhostKillTest, RemoteGhostLeavesItsChannelsInFrontOfTheLocalMembers) {
  auto context = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  channels::testing::TestMember member(1, "loc", 1), outsider(2, "out", 1);
  const channels::ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
  for (auto* joining : {&member, &outsider}) {
    ASSERT_TRUE(channels::register_channel_session(context, joining->member.session_key));
    auto joined = channels::join_channel(
        context, {}, policy,
        channels::JoinRequest{joining == &member ? "#lobby" : "#other", &joining->member, false, "", true, false});
    ASSERT_TRUE(joined && std::holds_alternative<channels::JoinedChannel>(*joined));
  }
  (void)member.received();
  (void)outsider.received();
  registry::RemoteUserRecord far;
  far.nick = "far";
  far.link_generation = 3;
  far.route_id = 9;
  far.link_speed = 4;
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  ASSERT_EQ(remote_users_->set_remote_channel_membership(3, "far", "#lobby", true), 0);
  ASSERT_TRUE(channels::adjust_linked_channel_presence(context, 3, "#lobby", true));

  auto rt = runtime();
  GhostKillRequest request{far, "me",
                           observability::new_admin_action(observability::NoticeKind::Kill,
                                                           observability::NoticeSourceKind::Actor, "me", "far"),
                           false, 0, 0};
  run(run_ghost_kill(rt, std::move(request), {&ghost_links_, context}));
  EXPECT_EQ(member.received(), std::vector<std::string>{"407 #lobby far 0 4"});
  EXPECT_TRUE(outsider.received().empty());
  auto state = context.registry->lock();
  EXPECT_TRUE((*state)->channels.at("#lobby").remote_member_counts.empty());
}

TEST_F(GhostKillTest, TheGhostCommandKillsThroughTheHandlersAndAnswersAsItsService) {
  // Two unregistered terminals from one address: the login value 42.
  auto join = [&](std::string nick) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.login_value = 42;
    auto key = registry_->reserve_session_name(registry::name_key(nick), registry::SessionId::random()).value();
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    registry::AdmissionOptions options{registry::make_secret("loginpw1"), registry::PeerAddress::v4(192, 0, 2, 1),
                                       std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(key, std::move(login), std::move(egress), std::move(options)).value();
    return DatabaseTerminal{key, open, std::move(outbound), std::move(close_requests)};
  };
  auto me = join("me");
  auto old = join("oldme");
  auto op = log_in("op", registry::kLevelAdmin);
  auto rt = runtime();
  auto request = [&](std::optional<GhostClaim> claim, std::optional<features::ServerTextSource> source) {
    return GhostRequest{registry_,      remote_users_, login_auth_, clone_command_runtime(rt), std::move(source),
                        {&ghost_links_}, "srv",         settings::ProtocolLocale::En,
                        8192,           snapshot(me),  me.key,      protocol::Encoding::Cp932, std::move(claim)};
  };
  auto listed = testing::split_database_frames(run(reclaim_ghost_session(
      request(std::nullopt, features::ServerTextSource{features::ServiceNick::NickServ}))));
  EXPECT_EQ(listed, (std::vector<DatabaseFrame>{{205, "NickServ Username: oldme  Server: srv"},
                                        {205, "NickServ Total: 1 items."}}));

  auto frames = run(reclaim_ghost_session(request(GhostClaim{"oldme", registry::make_secret("loginpw1")}, std::nullopt)));
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(contains(testing::drain_database(old), {404, "killed by me: ghosting"}));
  EXPECT_TRUE(contains(testing::drain_database(op), {404, "me killed oldme: ghosting"}));
  EXPECT_EQ(ghost_links_.offline, std::vector<std::string>{"oldme"});
}

TEST_F(GhostKillTest, AWrongPasswordOrAnUnregisteredHolderIsDeclinedWithoutAProbe) {
  auto old = old_terminal();
  auto ctx = context(clock_.now() + 30s);
  auto login = new_login("wrong");
  ::testing::internal::CaptureStderr();
  auto result = start_reclaim(ctx, snapshot(old), login).get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("BRELLIX_GHOST_RECLAIM"), std::string::npos);
  EXPECT_EQ(result, ReclaimResult::Declined);
  EXPECT_TRUE(testing::drain_database(old).empty());

  auto guest = log_in("guest", registry::kLevelUser);
  auto unregistered = new_login("secret");
  EXPECT_EQ(start_reclaim(ctx, snapshot(guest), unregistered).get(), ReclaimResult::Declined);
}

// An account without a password proves nothing: the older terminal keeps
// the name, whatever the new login typed.
TEST_F(GhostKillTest, AnAccountWithoutAPasswordIsNeverReclaimed) {
  accounts_->add("ghost", 7, "");
  auto old = old_terminal();
  auto ctx = context(clock_.now() + 30s);
  auto login = new_login("anything");
  ::testing::internal::CaptureStderr();
  auto pending = start_reclaim(ctx, snapshot(old), login);
  // Declined at once: no probe is sent, so nothing waits for a pong. Should
  // the check let it through, the new connection's close ends the wait.
  const bool decided = pending.wait_for(2s) == std::future_status::ready;
  if (!decided) new_close_tx_.send(true);
  EXPECT_TRUE(decided);
  EXPECT_EQ(pending.get(), ReclaimResult::Declined);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("BRELLIX_GHOST_RECLAIM"), std::string::npos);
  EXPECT_TRUE(testing::drain_database(old).empty());
  EXPECT_TRUE(ghost_links_.offline.empty());
}

TEST_F(GhostKillTest, AClientThatNeverAnsweredAPingIsNeverKilled) {
  auto old = old_terminal(false);
  auto ctx = context(clock_.now() + 30s);
  auto login = new_login("secret");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(start_reclaim(ctx, snapshot(old), login).get(), ReclaimResult::Declined);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GHOST_RECLAIM_DECLINED user=ghost ip=192.0.2.1 reason=never_answered_ping "
                       "old_peer_port="),
            std::string::npos)
      << lines;
  EXPECT_TRUE(testing::drain_database(old).empty());
}

TEST_F(GhostKillTest, ALiveClientAnswersTheProbeAndKeepsItsName) {
  auto old = old_terminal();
  auto ctx = context(clock_.now() + 30s);
  auto login = new_login("secret");
  ::testing::internal::CaptureStderr();
  auto pending = start_reclaim(ctx, snapshot(old), login);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  EXPECT_EQ(testing::drain_database(old), (std::vector<DatabaseFrame>{{751, "server"}}));
  clock_.advance(40ms);
  registry_->mark_ping_answered(old.key);
  EXPECT_EQ(pending.get(), ReclaimResult::Declined);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GHOST_RECLAIM_DECLINED user=ghost ip=192.0.2.1 pong_ms=40 old_peer_port=0 "
                       "old_local_port=0 new_peer_port=4001 new_local_port=8888"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(old.open->load());
}

TEST_F(GhostKillTest, ASilentClientIsGhostKilledAndTheLoginWaitsForItsEnd) {
  auto op = log_in("op", registry::kLevelAdmin);
  auto old = old_terminal();
  // Three seconds left: the probe waits at most 1500 ms.
  auto ctx = context(clock_.now() + 3s);
  auto login = new_login("secret");
  ::testing::internal::CaptureStderr();
  auto pending = start_reclaim(ctx, snapshot(old), login);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(1499ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1ms);
  // The kill closes the old terminal; its session then ends.
  await_close_request(old);
  auto frames = testing::drain_database(old);
  EXPECT_TRUE(contains(frames, {751, "server"}));
  EXPECT_TRUE(contains(frames, {404, "killed by ghost: ghosting"}));
  EXPECT_TRUE(old.close_requests.has_changed().value_or(false));
  end_session(old);
  EXPECT_EQ(drive_to_end(pending), ReclaimResult::Reclaimed);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GHOST_RECLAIM_NO_PONG user=ghost ip=192.0.2.1 waited_ms=1500 reason=timeout"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(contains(testing::drain_database(op), {404, "ghost killed ghost: ghosting"}));
  EXPECT_EQ(ghost_links_.offline, std::vector<std::string>{"ghost"});
}

TEST_F(GhostKillTest, TheNewConnectionClosingEndsTheWait) {
  auto old = old_terminal();
  auto ctx = context(clock_.now() + 30s);
  auto login = new_login("secret");
  ::testing::internal::CaptureStderr();
  auto pending = start_reclaim(ctx, snapshot(old), login);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  new_close_tx_.send(true);
  EXPECT_EQ(pending.get(), ReclaimResult::NewClosed);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_GHOST_RECLAIM_NEW_CLOSED"), std::string::npos);
  EXPECT_TRUE(old.open->load());
}

TEST_F(GhostKillTest, AnOldSessionThatEndsDuringTheWaitIsNotKilled) {
  auto old = old_terminal();
  auto ctx = context(clock_.now() + 30s);
  auto login = new_login("secret");
  ::testing::internal::CaptureStderr();
  auto pending = start_reclaim(ctx, snapshot(old), login);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  end_session(old);
  EXPECT_EQ(drive_to_end(pending), ReclaimResult::Reclaimed);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GHOST_RECLAIM_OLD_ENDED"), std::string::npos) << lines;
  EXPECT_TRUE(ghost_links_.wallops.empty());
}

TEST_F(GhostKillTest, DuplicateLoginReservesTheNameUnlessSomebodyElseNowHoldsIt) {
  auto other_address = log_in("ghost", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  auto ctx = context(clock_.now() + 30s);
  auto login = new_login("secret");
  login.address = registry::PeerAddress::v4(198, 51, 100, 7);
  auto no = scheduler_.block_on(reclaim_duplicate_login(ctx, snapshot(other_address), login)).value();
  EXPECT_FALSE(no.has_value());
  end_session(other_address);

  auto old = old_terminal();
  login = new_login("secret");
  auto pending = std::async(std::launch::async, [&] {
    return scheduler_.block_on(reclaim_duplicate_login(ctx, snapshot(old), login)).value();
  });
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  end_session(old);
  // Meanwhile a linked server reports a user of that name.
  registry::RemoteUserRecord far;
  far.nick = "Ghost";
  far.link_generation = 1;
  far.route_id = 1;
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  auto taken = drive_to_end(pending);
  ASSERT_TRUE(taken.has_value());
  ASSERT_FALSE(taken->has_value());
  EXPECT_EQ(taken->error(), registry::SessionRegistryError::UsernameUnavailable);

  ASSERT_EQ(remote_users_->remove_owned_remote_user("Ghost", far.owning_link()), 1);
  auto again = old_terminal();
  auto second = std::async(std::launch::async, [&] {
    return scheduler_.block_on(reclaim_duplicate_login(ctx, snapshot(again), login)).value();
  });
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  end_session(again);
  auto reserved = drive_to_end(second);
  ASSERT_TRUE(reserved.has_value());
  ASSERT_TRUE(reserved->has_value());
  EXPECT_EQ((*reserved)->session_id, login.session_id);
}

TEST_F(GhostKillTest, TwoReclaimsOfOneNameBothSeeTheGhostGo) {
  auto old = old_terminal();
  auto ctx_a = context(clock_.now() + 30s);
  auto ctx_b = context(clock_.now() + 30s);
  auto login_a = new_login("secret");
  auto login_b = new_login("secret");
  login_b.peer_port = 4002;
  ::testing::internal::CaptureStderr();
  auto a = start_reclaim(ctx_a, snapshot(old), login_a);
  auto b = start_reclaim(ctx_b, snapshot(old), login_b);
  ASSERT_TRUE(clock_.wait_for_timers(2, 5s));
  clock_.advance(5s);
  await_close_request(old);
  end_session(old);
  while (a.wait_for(1ms) != std::future_status::ready || b.wait_for(1ms) != std::future_status::ready) {
    clock_.advance(10ms);
  }
  EXPECT_EQ(a.get(), ReclaimResult::Reclaimed);
  EXPECT_EQ(b.get(), ReclaimResult::Reclaimed);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("new_peer_port=4001"), std::string::npos);
  EXPECT_NE(lines.find("new_peer_port=4002"), std::string::npos);
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class GhostCommandTest : public testing::CommandsTest {
 protected:
  // Unregistered terminals from one address share the login value 42.
  testing::TestTerminal join(std::string nick, std::uint64_t mode = 0, std::string password = "loginpw1") {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.login_value = 42;
    login.identity.user_mode = mode;
    registry::refresh_mode_copies(login.identity);
    auto key = registry_->reserve_session_name(registry::name_key(nick), registry::SessionId::random()).value();
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    registry::AdmissionOptions options{registry::make_secret(password), registry::PeerAddress::v4(192, 0, 2, 1),
                                       std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(key, std::move(login), std::move(egress), std::move(options)).value();
    return testing::TestTerminal{key, open, std::move(outbound), std::move(close_requests)};
  }

  Sent ghost(const registry::SessionKey& key, std::string_view payload,
             std::optional<session_command::ReplyRoute> route = std::nullopt) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 8120, payload);
    command.parsed.emplace(protocol::parse_8120(command.message));
    command.reply_route = std::move(route);
    return execute(std::move(command));
  }

  bool online(const testing::TestTerminal& who) {
    auto snapshot = registry_->snapshot_session(who.key);
    return snapshot && *snapshot;
  }

  static bool has(const Frames& frames, const testing::Frame& frame) {
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
  }

  static session_command::ReplyRoute room() {
    return session_command::ReplyRoute{protocol::SharedBytes::copy_of("#room")};
  }
  static session_command::ReplyRoute nickserv() {
    return session_command::ReplyRoute{session_command::ServiceName::NickServ};
  }
};

TEST_F(GhostCommandTest, TheCloneListFollowsTheReplyRoute) {
  auto me = join("me");
  auto old = join("oldme");
  // As a protocol message: one "user server" row each and the empty 8120 end mark.
  EXPECT_EQ(ghost(me.key, "").frames, (Frames{{404, "oldme srv"}, {8120, ""}}));
  EXPECT_EQ(ghost(me.key, "", nickserv()).frames,
            (Frames{{205, "NickServ Username: oldme  Server: srv"}, {205, "NickServ Total: 1 items."}}));
  EXPECT_EQ(ghost(me.key, "", room()).frames,
            (Frames{{403, "#room Server Username: oldme  Server: srv"}, {403, "#room Server Total: 1 items."}}));
  EXPECT_TRUE(online(old));
}

TEST_F(GhostCommandTest, TheRightPasswordRemovesTheGhostAndIsNeverLogged) {
  auto me = join("me");
  auto old = join("oldme", 0, "s3cr3tpw");
  auto op = log_in("op", registry::kLevelAdmin);
  ::testing::internal::CaptureStderr();
  auto sent = ghost(me.key, "oldme s3cr3tpw");
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_EQ(sent.frames, Frames{});
  EXPECT_EQ(lines.find("s3cr3tpw"), std::string::npos);
  auto told = testing::drain(old);
  EXPECT_TRUE(told.closed);
  EXPECT_TRUE(has(told.frames, {404, "killed by me: ghosting"}));
  EXPECT_TRUE(has(testing::drain(op).frames, {404, "me killed oldme: ghosting"}));
}

TEST_F(GhostCommandTest, RefusalsAndMissingTargetsAnswerByRouteAndQuietRule) {
  auto me = join("me");
  auto quiet = join("quiet", registry::kModeError);
  auto old = join("oldme");
  EXPECT_EQ(ghost(me.key, "oldme wrong").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(ghost(me.key, "oldme wrong", room()).frames, (Frames{{403, "#room Server permission denied"}}));
  EXPECT_EQ(ghost(quiet.key, "oldme wrong").frames, Frames{});
  EXPECT_EQ(ghost(me.key, "nobody pw").frames, (Frames{{404, "user nobody is not online"}}));
  EXPECT_TRUE(online(old));
}

TEST_F(GhostCommandTest, OneFieldIsTheWrongNumberOfArgumentsAndRunsNothing) {
  auto me = join("me");
  auto quiet = join("quiet", registry::kModeError);
  auto old = join("oldme");
  EXPECT_EQ(ghost(me.key, "oldme").frames, (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(ghost(me.key, "oldme", nickserv()).frames, (Frames{{205, "NickServ wrong number of arguments"}}));
  EXPECT_EQ(ghost(quiet.key, "oldme").frames, Frames{});
  EXPECT_EQ(ghost(quiet.key, "oldme", room()).frames, (Frames{{403, "#room Server wrong number of arguments"}}));
  EXPECT_TRUE(online(old));
}

TEST_F(GhostCommandTest, AGoneSenderGetsNothingAndAnUnparsedCommandFails) {
  auto old = join("oldme");
  auto gone = ghost(gone_key(), "oldme loginpw1");
  EXPECT_EQ(gone.outcome, CommandOutcome::Done);
  EXPECT_EQ(gone.frames, Frames{});
  EXPECT_TRUE(online(old));

  auto me = join("me");
  auto unparsed = execute(command_of(SessionCommandKind::ClientMessage, me.key, 8120, "oldme loginpw1"));
  EXPECT_EQ(unparsed.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_FALSE(unparsed.frames);
  EXPECT_TRUE(online(old));
}

}  // namespace
}  // namespace brellix::features
