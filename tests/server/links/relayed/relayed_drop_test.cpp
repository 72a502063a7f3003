// A relayed job dropped while it waits (its link session went away): at the
// link table, at the store gate, and while its store call runs on the pool.
// What the job had done stays done, a store call already running still
// lands and gives its permit back, and nothing after the drop happens (no
// flood, no answer on the link).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/main_database.h"
#include "relayed_fixture.h"
#include "runtime/task_set.h"
#include "runtime/timer.h"
#include "testkit/wait.h"

namespace brellix::links::relayed::testing {
namespace {

using namespace std::chrono_literals;
using Kind = LinkOriginKind;

class RelayedDropTest : public RelayedHandlerTest {
 protected:
  void SetUp() override {
    RelayedHandlerTest::SetUp();
    reset_links();
    peer_.emplace(synchronized_link("peer", kRoute, kGeneration));
    remote("far_mod", 2);
    remote("far_admin", 4);
    accept_remote_users();
    store_permits_ = login_auth_->store_gate().available_permits();
  }

  // Runs one job in a task of its own until `parked` holds (polled every
  // millisecond), then drops the task. True when it was parked there and
  // had not ended.
  bool drop_when(Kind kind, std::uint16_t type, std::string payload, const std::function<bool()>& parked) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto job = [](std::shared_ptr<LinkMessageHandler> handler, LinkMessageOrigin origin, protocol::Message message,
                  std::shared_ptr<std::atomic<bool>> ended) -> runtime::Awaitable<void> {
      auto handling = handler->handle_message(origin, std::move(message));
      (void)co_await std::move(handling);
      ended->store(true);
    };
    auto scenario = [&]() -> runtime::Awaitable<bool> {
      bool reached = false;
      {
        runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
        tasks.spawn(job(handler_, LinkMessageOrigin{kind, 0, kRoute, kGeneration},
                        protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, ended));
        for (int i = 0; i < 5000 && !reached; ++i) {
          reached = parked();
          // Looks from inside the scheduler, on its own clock: a blocking
          // wait here would hold a thread the job runs on (5000 x 1 ms).
          if (!reached) co_await runtime::sleep_for(scheduler_.clock(), 1ms);
        }
      }  // the set's destruction cancels the job
      co_return reached;
    };
    auto reached = scheduler_.block_on(scenario());
    return reached && *reached && !ended->load();
  }

  // Parked once `predicate` has held for 100 consecutive polls: the job
  // waits there rather than passing through.
  static std::function<bool()> held_for_a_while(std::function<bool()> predicate) {
    auto polls = std::make_shared<int>(0);
    return [predicate = std::move(predicate), polls] {
      *polls = predicate() ? *polls + 1 : 0;
      return *polls >= 100;
    };
  }

  bool store_permits_back() {
    return brellix::testing::wait_until(
        [&] { return login_auth_->store_gate().available_permits() == store_permits_; }, 10s);
  }

  std::size_t sent_to_peer() {
    std::size_t sent = 0;
    while (peer_->try_receive()) ++sent;
    return sent;
  }

  // The main database's write lock, held by another connection.
  struct WriteLock {
    explicit WriteLock(const persistence::MainDatabase& database)
        : connection(*persistence::open_main_database(database)) {
      EXPECT_TRUE(connection.execute_batch("BEGIN IMMEDIATE"));
    }
    ~WriteLock() { (void)connection.execute_batch("ROLLBACK"); }
    persistence::Connection connection;
  };

  static std::string account_sync(std::string_view nick, std::string_view password, int level, int last_seen) {
    return std::string(nick) + " " + persistence::slavanap_encode_password(password) + " " + std::to_string(level) +
           " 3 4 0 " + std::to_string(last_seen) + " 0";
  }

  std::optional<std::int64_t> stored_level(std::string_view nick) {
    auto found = persistence::find_registered_user_by_key(*database_, registry::name_key(nick));
    EXPECT_TRUE(found);
    if (!found || !*found) return std::nullopt;
    return (*found)->level;
  }
  bool banned(std::string_view mask) {
    auto found = persistence::find_ban_by_mask(*database_, mask);
    EXPECT_TRUE(found);
    return found && *found;
  }

  std::optional<LinkOutboundReceiver> peer_;
  std::uint64_t store_permits_ = 0;
};

TEST_F(RelayedDropTest, AJobDroppedBeforeItsStoreCallChangesNothing) {
  add_account("carol", 1, 3);
  struct Case {
    const char* what;
    std::uint16_t type;
    std::string payload;
    std::function<bool()> unchanged;
    bool reads_dialect;  // first waits for the link table
  };
  const Case cases[] = {
      {"ban", 612, "far_mod baduser", [&] { return !banned("baduser!*"); }, true},
      {"account statement", 8020, account_sync("newbie", "pw", 2, 50), [&] { return !stored_level("newbie"); }, true},
      {"level change", 606, "far_admin carol moderator", [&] { return stored_level("carol") == 1; }, false},
  };
  for (const auto& c : cases) {
    if (c.reads_dialect) {
      auto table = links_->table->blocking_lock();
      EXPECT_TRUE(drop_when(Kind::Wrapped, c.type, c.payload, held_for_a_while([] { return true; }))) << c.what;
    }
    EXPECT_TRUE(c.unchanged()) << c.what;
    // At the store gate, every permit taken.
    {
      std::vector<runtime::SemaphorePermit> taken;
      while (auto permit = login_auth_->store_gate().try_acquire()) taken.push_back(std::move(*permit));
      EXPECT_TRUE(drop_when(Kind::Wrapped, c.type, c.payload, held_for_a_while([] { return true; }))) << c.what;
    }
    EXPECT_TRUE(c.unchanged()) << c.what;
    EXPECT_TRUE(store_permits_back()) << c.what;
    EXPECT_EQ(sent_to_peer(), 0u) << c.what;
  }
}

TEST_F(RelayedDropTest, AStoreCallAlreadyRunningLandsAndFreesItsPermit) {
  add_account("carol", 1, 3);
  persistence::LinkedUserRecord stored;
  stored.username = "dave";
  stored.password = persistence::slavanap_encode_password("davepw");
  stored.password_encoded = true;
  stored.level = 0;
  stored.last_seen = 100;
  ASSERT_TRUE(persistence::register_link_synced_account(*database_, stored, true));
  auto dave = log_in("dave", 0);
  struct Case {
    const char* what;
    std::uint16_t type;
    std::string payload;
    std::function<bool()> done;
  };
  const Case cases[] = {
      // A ban's first store call lifts the expired bans: dropped there, the
      // lift lands and the ban itself is never added.
      {"ban", 612, "far_mod baduser", [&] { return !banned("baduser!*"); }},
      {"account statement", 8020, account_sync("newbie", "pw", 2, 50), [&] { return stored_level("newbie") == 2; }},
      // The raise of an online user: stored, but the job ends before it
      // reaches the terminal or the link.
      {"synced level", 8020, account_sync("dave", "davepw", 1, 200), [&] { return stored_level("dave") == 1; }},
      {"level change", 606, "far_admin carol moderator", [&] { return stored_level("carol") == 2; }},
  };
  for (const auto& c : cases) {
    {
      WriteLock lock(*database_);
      // Parked with one store permit out: its call waits for the write lock.
      EXPECT_TRUE(drop_when(Kind::Wrapped, c.type, c.payload, held_for_a_while([&] {
                              return login_auth_->store_gate().available_permits() == store_permits_ - 1;
                            })))
          << c.what;
    }
    EXPECT_TRUE(store_permits_back()) << c.what;
    EXPECT_TRUE(c.done()) << c.what;
    EXPECT_EQ(sent_to_peer(), 0u) << c.what;
  }
  EXPECT_TRUE(frames_with(dave, "set your user level").empty());
}

}  // namespace
}  // namespace brellix::links::relayed::testing
