#include "bootstrap/user_lifecycle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../registry/registry_fixture.h"
#include "registry/privileged_changes.h"
#include "registry/session_cleanup.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"

namespace brellix::bootstrap {
namespace {

using registry::testing::log_in;
using registry::testing::login_of;

class FakeLinks final : public LifecycleLinks {
 public:
  runtime::Awaitable<bool> any_synchronized_link() override {
    {
      std::lock_guard lock(mutex_);
      ++link_checks_;
    }
    co_return synchronized;
  }
  runtime::Awaitable<std::vector<bool>> publish_online_users(std::vector<std::string> nicks) override {
    for (const auto& nick : nicks) note("8013 " + nick);
    co_return std::vector<bool>(nicks.size(), !fail);
  }
  runtime::Awaitable<bool> announce_logout(std::string nick) override {
    note("8014 " + nick);
    co_return !fail;
  }
  runtime::Awaitable<bool> publish_data_port(std::string nick, std::uint16_t port) override {
    note("703 " + nick + " " + std::to_string(port));
    co_return !fail;
  }
  runtime::Awaitable<bool> publish_link_speed(registry::LinkUserRecord record) override {
    note("8017 " + record.nick + " " + std::to_string(record.link_speed));
    co_return !fail;
  }
  runtime::Awaitable<std::expected<void, std::string>> broadcast_channel_part(std::string nick,
                                                                            std::string channel) override {
    note("part " + nick + " " + channel);
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int link_checks() {
    std::lock_guard lock(mutex_);
    return link_checks_;
  }
  bool fail = false;
  bool synchronized = true;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  int link_checks_ = 0;
};

// "type payload" of every frame the terminal was sent.
std::vector<std::string> received(registry::OutboundReceiver& outbound) {
  std::vector<std::string> texts;
  while (auto item = outbound.try_receive()) {
    if (auto* frames = std::get_if<registry::FramesItem>(&*item)) {
      for (const auto& frame : frames->frames) {
        std::string_view cursor = frame.view();
        auto split = protocol::split_frame(cursor);
        if (split) texts.push_back(std::to_string(split->message_type) + " " + std::string(split->payload));
      }
    }
  }
  return texts;
}

class UserLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [rates, changes] = observability::make_online_rate_queue(8);
    rate_changes_.emplace(std::move(changes));
    auto egress = registry::UserEgress::create(registry_, registry::RemoteUserTable::create(), 8192);
    task_.emplace(UserLifecycleTask{std::move(queue_.second),
                                    registry_,
                                    features::with_listener_delivery(features::CommandRuntimeBuilder().build(), egress),
                                    channels::new_channel_context(8192, settings::ProtocolLocale::En),
                                    nullptr,
                                    std::move(rates),
                                    links_,
                                    {},
                                    {},
                                    nullptr});
  }

  // Closes the queue and lets the task handle everything queued.
  void run_to_end() {
    registry_->close_lifecycle_sink();
    ASSERT_TRUE(scheduler_.block_on(run_user_lifecycle_task(std::move(*task_))));
  }

  void log_out(const registry::SessionKey& key) {
    ASSERT_TRUE(registry_->withdraw_terminal(key));
    ASSERT_TRUE(registry::recover_session_cleanup(*registry_, key, true));
  }

  std::vector<observability::OnlineRateChange> rates() {
    std::vector<observability::OnlineRateChange> taken;
    while (auto change = rate_changes_->try_receive()) taken.push_back(*change);
    return taken;
  }

  runtime::Scheduler scheduler_;
  std::pair<std::shared_ptr<registry::SessionLifecycleSink>, runtime::QueueReceiver<registry::LifecycleEvent>> queue_ =
      registry::make_session_lifecycle_queue(lifecycle_queue_capacity(8));
  std::shared_ptr<registry::SessionRegistry> registry_ =
      registry::SessionRegistry::create({.lifecycle_sink = std::move(queue_.first)});
  std::shared_ptr<FakeLinks> links_ = std::make_shared<FakeLinks>();
  std::optional<UserLifecycleTask> task_;
  std::optional<observability::OnlineRateReceiver> rate_changes_;
};

TEST(UserLifecycleQueue, TwiceTheSessionLimitAndOneWithoutLimit) {
  EXPECT_EQ(lifecycle_queue_capacity(0), 1u);
  EXPECT_EQ(lifecycle_queue_capacity(500), 1000u);
}

// The first terminal's login and the last one's logout reach the links, the
// hotlist watchers and the online rates; a second terminal's do not.
TEST_F(UserLifecycleTest, ArrivalsAndDeparturesOfAUser) {
  auto watcher = log_in(*registry_, login_of("Watcher"));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, watcher->key, "alice", "Alice", 0));
  auto first = log_in(*registry_, login_of("Alice", registry::kLevelUser, 1));
  auto second = log_in(*registry_, login_of("Alice", registry::kLevelUser, 1));
  ASSERT_TRUE(first && second);
  log_out(second->key);
  log_out(first->key);
  run_to_end();

  EXPECT_EQ(links_->calls(), (std::vector<std::string>{"8013 Watcher", "8013 Alice", "8014 Alice"}));
  EXPECT_EQ(received(watcher->outbound), (std::vector<std::string>{"209 Alice 0", "210 Alice"}));
  auto changes = rates();
  ASSERT_EQ(changes.size(), 2u);  // the watcher has no account
  EXPECT_TRUE(changes[0].online);
  EXPECT_FALSE(changes[1].online);
  EXPECT_EQ(changes[0].user_id[0], 1);
}

// A burst of logins and logouts already queued reaches the links in queue
// order: the logins between two logouts go together, never past them.
TEST_F(UserLifecycleTest, ABurstReachesTheLinksInQueueOrder) {
  std::vector<std::string> expected;
  std::vector<registry::SessionKey> keys;
  for (int i = 0; i < 12; ++i) {
    const std::string nick = "u" + std::to_string(i);
    auto user = log_in(*registry_, login_of(nick));
    ASSERT_TRUE(user);
    keys.push_back(user->key);
    expected.push_back("8013 " + nick);
    if (i % 5 == 4) {  // a logout now and then, of an earlier user
      const std::string gone = "u" + std::to_string(i - 3);
      log_out(keys[static_cast<std::size_t>(i - 3)]);
      expected.push_back("8014 " + gone);
    }
  }
  run_to_end();
  EXPECT_EQ(links_->calls(), expected);
  EXPECT_EQ(rates().size(), 0u);  // no user here has an account
  // The burst was waiting as one batch: the links were asked once whether
  // any is synchronised, not once per event, so a slow answer cannot leave
  // the task further behind the queue with every login.
  EXPECT_EQ(links_->link_checks(), 1);
}

// With no link synchronised, logins and logouts are not published; the
// hotlist watchers and the online rates still follow every event.
TEST_F(UserLifecycleTest, WithoutASynchronisedLinkOnlyTheLinkStepsAreLeftOut) {
  links_->synchronized = false;
  auto watcher = log_in(*registry_, login_of("Watcher"));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, watcher->key, "alice", "Alice", 0));
  auto alice = log_in(*registry_, login_of("Alice", registry::kLevelUser, 1));
  ASSERT_TRUE(alice);
  log_out(alice->key);
  auto port = registry::request_data_port_change(*registry_, std::nullopt, watcher->key, 6700, nullptr);
  ASSERT_TRUE(port);
  run_to_end();

  // A data-port change still goes its own way to the links.
  EXPECT_EQ(links_->calls(), (std::vector<std::string>{"703 Watcher 6700"}));
  EXPECT_EQ(received(watcher->outbound), (std::vector<std::string>{"209 Alice 0", "210 Alice"}));
  EXPECT_EQ(rates().size(), 2u);
}

// A failed link step is the event's summary line; watchers still learn.
TEST_F(UserLifecycleTest, AFailedLinkStepIsReportedAndTheRestRuns) {
  links_->fail = true;
  auto watcher = log_in(*registry_, login_of("Watcher"));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(registry::add_hotlist_entry(*registry_, watcher->key, "bob", "Bob", 0));
  auto bob = log_in(*registry_, login_of("Bob"));
  ASSERT_TRUE(bob);
  ::testing::internal::CaptureStderr();
  run_to_end();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_SERVER_LINK_USER_LIFECYCLE_DEGRADED"), std::string::npos) << lines;
  EXPECT_EQ(received(watcher->outbound), (std::vector<std::string>{"209 Bob 0"}));
}

// With the sink installed a data-port change is applied by the task, which
// answers the requester; an unknown target answers the registry's refusal.
TEST_F(UserLifecycleTest, DataPortAndSpeedChangesAreAppliedAndAnswered) {
  auto user = log_in(*registry_, login_of("Carol"));
  ASSERT_TRUE(user);
  auto port = registry::request_data_port_change(*registry_, std::nullopt, user->key, 6699, nullptr);
  ASSERT_TRUE(port);
  auto speed = registry::request_link_speed_change(*registry_, std::nullopt, user->key, 7);
  ASSERT_TRUE(speed);
  registry::SessionKey unknown;
  unknown.generation = 99;
  auto missing = registry::request_data_port_change(*registry_, std::nullopt, unknown, 1, nullptr);
  ASSERT_TRUE(missing);
  run_to_end();

  auto port_answer = port->try_receive();
  ASSERT_TRUE(port_answer && *port_answer);
  EXPECT_TRUE((*port_answer)->changed);
  auto speed_answer = speed->try_receive();
  ASSERT_TRUE(speed_answer && *speed_answer);
  auto missing_answer = missing->try_receive();
  ASSERT_TRUE(missing_answer);
  EXPECT_FALSE(*missing_answer);
  auto snapshot = registry_->snapshot_session(user->key);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->login.identity.data_port, 6699);
  EXPECT_EQ((*snapshot)->login.identity.link_speed, 7);
  auto calls = links_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "703 Carol 6699"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "8017 Carol 7"), calls.end());
}

}  // namespace
}  // namespace brellix::bootstrap
