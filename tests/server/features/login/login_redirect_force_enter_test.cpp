// Two hand-offs of the registered login to services beside the executor:
// the redirect of a login refused for reconnecting too fast to a linked
// server with room, and the force-enter settling of a new session, which
// the session's force-enter task ends.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "features/channels/force_enter.h"
#include "features/command/login_redirect.h"
#include "login_fixture.h"
#include "runtime/task_set.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::LoginAccepted;
using session_command::LoginRejectedWithNotice;

// ---- the pick ----

LinkedServerLoad load(std::string host, std::optional<std::int64_t> users, std::optional<std::int64_t> max_users) {
  return LinkedServerLoad{std::move(host), 8888, users, max_users};
}

// Free places weigh the pick: the draw below the sum of the eligible
// servers' free places falls into one server's range, in list order.
TEST(RedirectPickTest, DrawFallsIntoTheRangeOfAServerWithMoreThanTenFreePlaces) {
  const std::vector<LinkedServerLoad> servers = {
      load("unknown", std::nullopt, 100), load("negative", -1, 100), load("ten", 90, 100),
      load("eleven", 89, 100),            load("full", 100, 100),    load("twenty", 0, 20),
  };
  struct Case {
    std::uint64_t drawn;
    std::optional<std::size_t> picked;
  };
  const Case cases[] = {{0, 3}, {10, 3}, {11, 5}, {30, 5}};
  for (const auto& c : cases) {
    std::uint64_t bound = 0;
    auto draw = [&](std::uint64_t b) -> std::optional<std::uint64_t> {
      bound = b;
      return c.drawn;
    };
    EXPECT_EQ(pick_redirect_server(servers, draw), c.picked) << c.drawn;
    EXPECT_EQ(bound, 31u);
  }
}

TEST(RedirectPickTest, NoServerIsPickedWithoutRoomOverflowOrRandomBytes) {
  auto never = [](std::uint64_t) -> std::optional<std::uint64_t> {
    ADD_FAILURE() << "drawn without an eligible server";
    return 0;
  };
  const std::vector<LinkedServerLoad> cramped = {load("a", 90, 100), load("b", std::nullopt, std::nullopt)};
  EXPECT_EQ(pick_redirect_server(cramped, never), std::nullopt);
  EXPECT_EQ(pick_redirect_server({}, never), std::nullopt);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<LinkedServerLoad> huge = {load("a", 0, kMax), load("b", 0, kMax), load("c", 0, kMax)};
  EXPECT_EQ(pick_redirect_server(huge, never), std::nullopt);
  const std::vector<LinkedServerLoad> roomy = {load("a", 0, 50)};
  EXPECT_EQ(pick_redirect_server(roomy, [](std::uint64_t) { return std::optional<std::uint64_t>(); }), std::nullopt);
  EXPECT_EQ(redirect_payload(load("far.example", 0, 50)), "far.example 8888");
}

TEST(RedirectPickTest, SystemDrawStaysBelowItsBoundAndReachesEveryValue) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 600; ++i) {
    auto value = system_uniform_below(3);
    ASSERT_TRUE(value);
    ASSERT_LT(*value, 3u);
    seen.insert(*value);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(system_uniform_below(0), std::nullopt);
}

// ---- the login command ----

class FixedLinkedServers final : public LinkedServersPort {
 public:
  explicit FixedLinkedServers(std::vector<LinkedServerLoad> servers) : servers_(std::move(servers)) {}
  runtime::Awaitable<std::vector<LinkedServerLoad>> linked_server_user_counts() override {
    ++asked;
    co_return servers_;
  }
  std::atomic<int> asked{0};

 private:
  std::vector<LinkedServerLoad> servers_;
};

struct Spawned {
  registry::SessionKey key;
  registry::SessionKey settling_key;
  std::shared_ptr<features::DeadlineMap> deadlines;
  registry::OpenFlag live;
};

class RecordingForceEnterTasks final : public ForceEnterLoginTasks {
 public:
  void spawn_force_enter_login_task(std::shared_ptr<const features::CommandRuntime>, registry::SessionKey key,
                                    features::DeadlineHandle settling, registry::OpenFlag live) override {
    std::lock_guard lock(mutex_);
    spawned_.push_back({key, settling.key, settling.deadlines, std::move(live)});
  }
  std::vector<Spawned> spawned() {
    std::lock_guard lock(mutex_);
    return spawned_;
  }

 private:
  std::mutex mutex_;
  std::vector<Spawned> spawned_;
};

class LoginHandOffTest : public testing::LoginTest {
 protected:
  // 198.51.100.`last` logged in a moment ago.
  void recently_seen(std::uint8_t last) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    login_auth_->recent_addresses()->remember(registry::PeerAddress::v4(198, 51, 100, last),
                                              static_cast<std::uint64_t>(now));
  }
};

// A login from an address that logged in moments ago: the RECONNECT text,
// unless the redirect switch is on and one of the linked servers has more
// than 10 free places; then the 821 redirect ahead of it.
// The code is 0 either way.
TEST_F(LoginHandOffTest, ReconnectingTooFastIsRedirectedOnlyToALinkedServerWithRoom) {
  snapshot_.reconnect_cooldown_enabled = true;
  const testing::Frame reconnect{0, "reconnecting too fast"};
  struct Case {
    std::string_view label;
    bool redirect;
    std::vector<LinkedServerLoad> servers;  // none: no link is up
    testing::Frames frames;
  };
  const Case cases[] = {
      {"switch off", false, std::vector<LinkedServerLoad>{load("far.example", 0, 100)}, {reconnect}},
      {"no link up", true, {}, {reconnect}},
      {"no room", true, std::vector<LinkedServerLoad>{load("far.example", 90, 100), load("near", std::nullopt, 50)},
       {reconnect}},
      {"room", true, std::vector<LinkedServerLoad>{load("full.example", 95, 100), load("far.example", 10, 100)},
       {testing::Frame{821, "far.example 8888"}, reconnect}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto last = static_cast<std::uint8_t>(10 + n++);
    const std::string peer = "198.51.100." + std::to_string(last);
    recently_seen(last);
    auto links = std::make_shared<FixedLinkedServers>(c.servers);
    auto reach = login_reach();
    reach.linked_servers = links;
    install_login_services(std::move(reach));
    login_services_->redirect = c.redirect;

    auto attempt = log_in_with("dave pw 0 client 0", peer);
    EXPECT_EQ(attempt.outcome, static_cast<CommandOutcome>(0));
    auto* refused = attempt.reply ? std::get_if<LoginRejectedWithNotice>(&*attempt.reply) : nullptr;
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->rejection, session_command::RegisteredLoginRejection::InvalidLogin);
    EXPECT_EQ(testing::split_frames({refused->frame}), c.frames);
    EXPECT_EQ(links->asked.load(), c.redirect ? 1 : 0);
    EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"reconnect_cooldown"});
    EXPECT_FALSE(name_held("dave"));
  }
}

// An activated login starts the session's settling (its deadline: now plus the settle time) and hands it,
// with the terminal's open flag, to a task of its own; a refused login
// starts nothing.
TEST_F(LoginHandOffTest, TheForceEnterTaskTakesOverTheSettling) {
  auto force_enter = std::make_shared<features::ForceEnterState>();
  services_.commands.force_enter = force_enter;
  auto tasks = std::make_shared<RecordingForceEnterTasks>();
  auto reach = login_reach();
  reach.force_enter_tasks = tasks;
  install_login_services(std::move(reach));

  const auto before = scheduler_.clock().now();
  auto attempt = log_in_with("bob pw 0 client 0");
  const auto after = scheduler_.clock().now();
  ASSERT_EQ(attempt.outcome, CommandOutcome::LoginActivated);
  auto* accepted = std::get_if<LoginAccepted>(&*attempt.reply);
  ASSERT_NE(accepted, nullptr);
  const auto key = *accepted->session_key;

  const auto spawned = tasks->spawned();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].key, key);
  EXPECT_EQ(spawned[0].settling_key, key);
  EXPECT_EQ(spawned[0].deadlines, force_enter->deadlines);
  EXPECT_EQ(spawned[0].live, accepted->open_flag);
  EXPECT_TRUE(features::is_session_in_force_enter_set(*force_enter, key));
  const auto deadline = features::read_force_enter_deadline(*force_enter->deadlines, key);
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + std::chrono::seconds(10));
  EXPECT_LE(*deadline, after + std::chrono::seconds(10));

  auto duplicate = log_in_with("Bob pw 0 client 0", "192.0.2.51");
  EXPECT_EQ(duplicate.outcome, static_cast<CommandOutcome>(4));
  EXPECT_EQ(tasks->spawned().size(), 1u);
  auto deadlines = force_enter->deadlines->lock();
  ASSERT_TRUE(deadlines);
  EXPECT_EQ((*deadlines)->size(), 1u);
}

// A login dropped after its settling started but before its notices were
// all sent still hands the settling to a task: nothing else would end it.
// The login of a Leech account (no login time is recorded before the
// hand-over) is first held at its authentication, whose password permits
// the test holds; then the store gate is closed and the authentication let
// through, so the login parks at the friend check after the hand-over.
TEST_F(LoginHandOffTest, ALoginDroppedAfterTheSettlingStartedStillHandsItOver) {
  auto force_enter = std::make_shared<features::ForceEnterState>();
  services_.commands.force_enter = force_enter;
  auto tasks = std::make_shared<RecordingForceEnterTasks>();
  auto reach = login_reach();
  reach.force_enter_tasks = tasks;
  install_login_services(std::move(reach));
  add_account("erin", 0, 5, "erinpw12");

  auto take_all = [](runtime::Semaphore gate) {
    std::vector<runtime::SemaphorePermit> permits;
    while (auto permit = gate.try_acquire()) permits.push_back(std::move(*permit));
    return permits;
  };
  auto passwords = take_all(login_auth_->password_gate());
  std::vector<runtime::SemaphorePermit> store;
  const auto store_permits = login_auth_->store_gate().available_permits();
  int idle_polls = 0;
  auto settling_started = [&] {
    auto deadlines = force_enter->deadlines->lock();
    return deadlines && !(*deadlines)->empty();
  };
  auto parked_after_hand_over = [&] {
    if (passwords.empty()) return settling_started();
    const bool store_idle = login_auth_->store_gate().available_permits() == store_permits;
    idle_polls = name_held("erin") && store_idle ? idle_polls + 1 : 0;
    if (idle_polls >= 50) {
      store = take_all(login_auth_->store_gate());
      passwords.clear();
    }
    return false;
  };

  auto p = pending("erin erinpw12 0 client 0");
  auto executor = login_executor();
  auto scenario = [&]() -> runtime::Awaitable<bool> {
    bool parked = false;
    {
      runtime::TaskSet set(co_await boost::asio::this_coro::executor);
      auto login = [](std::shared_ptr<session_command::CommandExecutor> executor,
                      session_command::SessionCommand command) -> runtime::Awaitable<void> {
        auto run = executor->execute_session_command(std::move(command));
        (void)co_await std::move(run);
      };
      set.spawn(login(executor, std::move(p.command)));
      for (int i = 0; i < 5000 && !parked; ++i) {
        parked = parked_after_hand_over();
        // Looks from inside the scheduler, on its own clock: a blocking
        // wait here would hold a thread the login runs on (5000 x 1 ms).
        if (!parked) co_await runtime::sleep_for(scheduler_.clock(), std::chrono::milliseconds(1));
      }
      if (parked) {
        // Held at the friend check: nothing handed over yet.
        EXPECT_TRUE(tasks->spawned().empty());
      }
    }  // the set's destruction cancels the login
    co_return parked;
  };
  ASSERT_TRUE(run(scenario()));
  (void)brellix::testing::wait_until([&] { return !tasks->spawned().empty(); }, std::chrono::seconds(2),
                                     std::chrono::milliseconds(2));
  store.clear();
  const auto spawned = tasks->spawned();
  ASSERT_EQ(spawned.size(), 1u);
  auto reply = p.reply.try_receive();
  auto* accepted = reply ? std::get_if<LoginAccepted>(&*reply) : nullptr;
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(spawned[0].key, *accepted->session_key);
  EXPECT_TRUE(features::is_session_in_force_enter_set(*force_enter, *accepted->session_key));
}

}  // namespace
}  // namespace brellix::features
