// Lifecycle events and admission limits while many changers run at once:
// logins publish and send their events after the admission and
// privileged-change locks are let go, so these runs check that the events
// still reach the sink in the order the changes were made and that the
// limits decided under the locks still hold.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registry/privileged_changes.h"
#include "registry/registry_impl.h"
#include "registry/session_cleanup.h"
#include "registry/session_registry.h"
#include "registry_fixture.h"
#include "testkit/manual_clock.h"

namespace brellix::registry {
namespace {

using testing::admission;
using testing::login_of;

constexpr int kAccounts = 3;

struct Committed {
  SessionKey key;
  std::string user_key;
};

// Threads log terminals of a few shared accounts in and out while one more
// asks for data-port changes of terminals it finds committed in the table,
// some of whose commits are still publishing. Replayed in the order the
// sink received them, the events must tell a consistent story: a login
// before its logout, "first terminal" only when none of the user's was
// online and "last terminal" only for the one that was, and a port change
// only for a terminal whose login came before it.
TEST(LifecycleOrder, EventsFollowTheChangesWhileLoginsLogoutsAndPortChangesRace) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  constexpr int kMostPortChanges = 1000;
  // Room for every event, so that no change is refused for want of a slot.
  auto [sink, events] = make_session_lifecycle_queue(kThreads * kRounds * 2 + kMostPortChanges);
  auto registry = SessionRegistry::create({.lifecycle_sink = sink});

  std::atomic<bool> logging_in{true};
  std::atomic<int> requested{0};
  std::jthread changer([&] {
    std::uint16_t port = 1;
    while (logging_in.load() && requested.load() < kMostPortChanges) {
      for (int a = 0; a < kAccounts; ++a) {
        auto terminals = registry->snapshot_user_terminals("acct" + std::to_string(a));
        if (!terminals || terminals->empty() || requested.load() >= kMostPortChanges) continue;
        auto reply = request_data_port_change(*registry, std::nullopt, terminals->back().key_copy, port++, make_secret(""));
        if (reply) ++requested;
      }
    }
  });
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int account = t % kAccounts;
        const std::string nick = "acct" + std::to_string(account);
        auto [close, close_requests] = runtime::make_watch(false);
        for (int round = 0; round < kRounds; ++round) {
          // Refused only while another thread's terminal of the name is
          // reserved and not yet committed.
          auto key = registry->reserve_additional_terminal(name_key(nick), SessionId::random());
          while (!key && key.error() == SessionRegistryError::UsernameUnavailable) {
            std::this_thread::yield();
            key = registry->reserve_additional_terminal(name_key(nick), SessionId::random());
          }
          if (!key) {
            ++failures;
            continue;
          }
          auto [egress, outbound, egress_close, egress_closed] = make_terminal_egress(4096);
          auto open = registry->commit_session(
              *key, login_of(nick, kLevelUser, static_cast<std::uint8_t>(account + 1)), egress, admission());
          if (!open) {
            ++failures;
            continue;
          }
          if (!recover_session_cleanup(*registry, *key, true).value_or(false)) ++failures;
        }
      });
    }
  }
  logging_in.store(false);
  changer.join();
  EXPECT_EQ(failures.load(), 0);

  // Nothing is left held back once every changer has returned.
  {
    std::lock_guard outbox(registry->impl().lifecycle_outbox_mutex);
    EXPECT_TRUE(registry->impl().lifecycle_outbox.empty());
  }

  std::map<SessionKey, int> state;  // 1 online, 2 gone
  std::map<std::string, int> online;
  int logins = 0;
  int port_changes = 0;
  int inconsistent = 0;
  while (auto event = events.try_receive()) {
    if (auto* presence = std::get_if<SessionPresenceEvent>(&*event)) {
      const std::string user = name_key(presence->login.identity.nick);
      int& count = online[user];
      if (presence->online) {
        ++logins;
        if (state[presence->key] != 0) ++inconsistent;
        if (presence->first_or_last != (count == 0)) ++inconsistent;
        state[presence->key] = 1;
        ++count;
      } else {
        if (state[presence->key] != 1) ++inconsistent;
        if (presence->first_or_last != (count == 1)) ++inconsistent;
        state[presence->key] = 2;
        --count;
      }
    } else if (auto* change = std::get_if<DataPortChangeEvent>(&*event)) {
      ++port_changes;
      auto seen = state.find(change->target);
      if (seen == state.end() || seen->second == 0) ++inconsistent;
    }
  }
  EXPECT_EQ(inconsistent, 0);
  EXPECT_EQ(logins, kThreads * kRounds);
  EXPECT_EQ(port_changes, requested.load());
  for (const auto& [user, count] : online) EXPECT_EQ(count, 0) << user;
}

// A limit decided at the commit lets exactly its number of logins in when
// they all commit at once.
TEST(LifecycleOrder, AdmissionLimitsHoldUnderConcurrentCommits) {
  struct Case {
    const char* name;
    bool per_address;
    SessionRegistryError refusal;
  };
  constexpr Case kCases[] = {
      {"per-address limit", true, SessionRegistryError::ConnectionLimitReached},
      {"login rate window", false, SessionRegistryError::NewLoginRateLimitReached},
  };
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  constexpr std::uint64_t kLimit = 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    brellix::testing::ManualClock clock;
    auto [sink, events] = make_session_lifecycle_queue(kThreads * kPerThread);
    auto registry = SessionRegistry::create({.clock = &clock, .lifecycle_sink = sink});
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          auto [close, close_requests] = runtime::make_watch(false);
          auto [egress, outbound, egress_close, egress_closed] = make_terminal_egress(1 << 16);
          for (int i = 0; i < kPerThread; ++i) {
            std::string nick = "u" + std::to_string(t) + "_" + std::to_string(i);
            auto key = registry->reserve_session_name(nick, SessionId::random());
            auto options = admission(PeerAddress::v4(192, 0, 2, 7));
            if (c.per_address) {
              options.per_address_limit = kLimit;
            } else {
              options.login_rate_limit = kLimit;
              options.login_rate_mode = true;
            }
            auto open = registry->commit_session(*key, login_of(nick), egress, options);
            if (open) {
              ++admitted;
            } else if (open.error() == c.refusal) {
              ++refused;
            } else {
              ++other;
            }
          }
        });
      }
    }
    EXPECT_EQ(admitted.load(), static_cast<int>(kLimit));
    EXPECT_EQ(refused.load(), kThreads * kPerThread - static_cast<int>(kLimit));
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(registry->count_terminals().value(), kLimit);
    EXPECT_EQ(registry->list_session_summaries()->size(), kLimit);
    int sent = 0;
    while (events.try_receive()) ++sent;
    EXPECT_EQ(sent, static_cast<int>(kLimit));
  }
}

}  // namespace
}  // namespace brellix::registry
