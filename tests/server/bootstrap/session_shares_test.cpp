#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "features/sharing/share_opening.h"
#include "features/sharing/share_settle.h"
#include "features/sharing/session_share_runtime.h"
#include "features/sharing/share_step.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "server/runtime/run_task.h"
#include "server/session/share_store_fixture.h"
#include "server/shares/share_test_support.h"
#include "shares/share_writer.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::bootstrap {
namespace {

using namespace std::chrono_literals;
using runtime::testing::finish;
using runtime::testing::start_task;

protocol::qeb::AttachedFile attached(std::string name, std::uint64_t size, std::uint8_t fill) {
  protocol::qeb::AttachedFile file;
  file.raw_name = name;
  file.name = std::move(name);
  file.size = size;
  file.root.fill(fill);
  return file;
}

// A share store with its writer running; the writer stops and the store
// closes when the case ends.
class SessionShares : public ::testing::Test {
 protected:
  session::testing::RunningShareStore running;
  brellix::testing::ManualClock& clock = running.clock;
  runtime::Scheduler& scheduler = running.scheduler;
  std::shared_ptr<shares::ShareRuntime>& store_runtime = running.runtime;
};

// The hash extension's root requests of a client session reach the share
// store: roots attach to the session's shares, a challenge picks one, and a
// failed proof clears it and answers how many shares held it.
TEST_F(SessionShares, RootRequestsReachTheShareStore) {
  auto sessions = std::make_shared<features::SessionShareRuntime>(store_runtime);
  {
    auto handle = shares::register_share_session(store_runtime, shares::test::identity(1), 10s, "alice");
    ASSERT_TRUE(handle.has_value());
    auto session = std::make_shared<features::StoreShareSession>(std::move(*handle));
    ASSERT_TRUE(shares::append_to_spool(session->handle(),
                                        shares::AddSharedFiles{{std::get<shares::SpoolAdd>(shares::test::add("a", 10)),
                                                                std::get<shares::SpoolAdd>(shares::test::add("b", 20))}}));
    // The session's flush returns once the writer admitted the batch.
    auto flushed = start_task(scheduler, sessions->flush_share_spool(session));
    ASSERT_TRUE(finish(flushed));
    EXPECT_EQ(session->handle().core()->made_spool()->progress.borrow().completed, 1u);

    auto attach = start_task(scheduler, sessions->attach_roots(session, {attached("a", 10, 1), attached("b", 21, 2),
                                                                         attached("c", 5, 3)}));
    auto codes = finish(attach);
    ASSERT_TRUE(codes && codes->has_value()) << (codes && !codes->has_value() ? codes->error() : "");
    EXPECT_EQ(**codes, (std::vector<std::uint8_t>{0, 2, 1}));

    auto pick = start_task(scheduler, sessions->pick_root(session, 7));
    auto picked = finish(pick);
    ASSERT_TRUE(picked && picked->has_value());
    ASSERT_TRUE((*picked)->found);
    EXPECT_EQ((*picked)->root, attached("a", 10, 1).root);
    EXPECT_EQ((*picked)->size, 10u);

    auto report = start_task(scheduler, sessions->remove_root(session, attached("a", 10, 1).root, 1));
    auto removed = finish(report);
    ASSERT_TRUE(removed && removed->has_value());
    EXPECT_EQ(**removed, 1u);

    auto again = start_task(scheduler, sessions->pick_root(session, 7));
    auto none = finish(again);
    ASSERT_TRUE(none && none->has_value());
    EXPECT_FALSE((*none)->found);
    (void)shares::release_session_shares(session->handle());
  }
}

// A login's share list waits for its force-enter settle: the login leaves
// its entry, the session's first share attaches its share session to it,
// and the spool timer holds the list back while the entry is in the table;
// the settle, or the force-enter step's resume when the settle never ran,
// lets the spool go and flushes what waits. A session that first shares
// after its settle is paused by nothing.
TEST_F(SessionShares, TheLoginsSettleHoldsTheSpoolTimerBack) {
  auto table = std::make_shared<features::ShareSettleTable>(&clock);
  features::ShareSessionOpener opener(store_runtime, 10s, nullptr, table);
  std::vector<registry::OpenFlag> flags;
  const auto log_in = [&](registry::SessionKey key) {
    flags.push_back(std::make_shared<std::atomic<bool>>(true));
    EXPECT_TRUE(opener.admit(key, flags.back()).has_value());
  };
  const auto first_share = [&](registry::SessionKey key, std::string name) {
    auto session = opener.open(key, name);
    EXPECT_TRUE(session.has_value());
    EXPECT_TRUE(shares::append_to_spool((*session)->handle(),
                                        shares::AddSharedFiles{{std::get<shares::SpoolAdd>(shares::test::add("a", 10))}}));
    return *session;
  };
  const auto progress = [](const std::shared_ptr<features::StoreShareSession>& session) {
    return session->handle().core()->made_spool()->progress.borrow();
  };
  {
    const registry::SessionKey alice_key{registry::SessionId::random(), 1};
    log_in(alice_key);
    auto alice = first_share(alice_key, "Alice");
    EXPECT_EQ(alice->handle().core()->owner, "alice");
    ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
    clock.advance(30s);
    // The timer passed, the spool waits.
    EXPECT_TRUE(brellix::testing::stays_false([&] { return progress(alice).requested != 0; }));
    EXPECT_EQ(progress(alice).requested, 0u);
    table->resume(alice_key);
    auto flushed = start_task(scheduler, shares::await_spool_flush(alice->handle(), 1));
    ASSERT_EQ(finish(flushed), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    EXPECT_TRUE(alice->handle().core()->flush_allowed());

    const registry::SessionKey bob_key{registry::SessionId::random(), 2};
    log_in(bob_key);
    auto bob = first_share(bob_key, "bob");
    auto settled = start_task(scheduler, table->settle(bob_key, std::chrono::seconds(5)));
    ASSERT_EQ(finish(settled), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    EXPECT_EQ(progress(bob).completed, 1u);
    EXPECT_TRUE(bob->handle().core()->flush_allowed());

    // Carol's settle finds no share session and ends at once; her first
    // share afterwards spools under the timer alone.
    const registry::SessionKey carol_key{registry::SessionId::random(), 3};
    log_in(carol_key);
    auto quiet = start_task(scheduler, table->settle(carol_key, std::chrono::seconds(5)));
    ASSERT_EQ(finish(quiet), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    auto carol = first_share(carol_key, "carol");
    EXPECT_TRUE(carol->handle().core()->flush_allowed());
    (void)shares::release_session_shares(alice->handle());
    (void)shares::release_session_shares(bob->handle());
    (void)shares::release_session_shares(carol->handle());
  }
}

// The login registers nothing: only the first share puts the session's
// generation in the share registrations, and a failure the login would
// refuse for is the same one the first share meets.
TEST_F(SessionShares, OnlyTheFirstShareRegistersTheSession) {
  features::ShareSessionOpener opener(store_runtime, 10s, nullptr, nullptr);
  const registry::SessionKey key{registry::SessionId::random(), 5};
  const auto registered = [&] {
    std::lock_guard lock(store_runtime->registrations->mutex);
    return store_runtime->registrations->entries.size();
  };
  auto live = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(opener.admit(key, live).has_value());
  EXPECT_EQ(registered(), 0u);
  auto session = opener.open(key, "dave");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(registered(), 1u);
  EXPECT_TRUE(shares::is_share_session_current(*store_runtime->registrations, (*session)->handle().identity()));
  // The same terminal again, or an older generation of its id: stale.
  for (std::uint64_t generation : {5u, 4u}) {
    const registry::SessionKey again{key.session_id, generation};
    ASSERT_FALSE(opener.admit(again, live).has_value());
    EXPECT_EQ(opener.admit(again, live).error().kind, shares::ShareStoreErrorKind::SessionStale);
    EXPECT_EQ(opener.open(again, "dave").error().kind, shares::ShareStoreErrorKind::SessionStale);
  }
  session->reset();
  EXPECT_EQ(registered(), 0u);
}

// A share-list batch the session engine has handed on spares its user from
// the minimum-share sweep until the batch is done; the end of the share
// session forgets the session in both of the sweep's tables.
TEST_F(SessionShares, ABatchInFlightSparesItsUserAndTheSessionsEndForgetsIt) {
  auto sessions = std::make_shared<features::SessionShareRuntime>(store_runtime);
  auto tables = std::make_shared<features::ShareTrackingTables>();
  // The terminal key the share identity is made of: the tables know the
  // session under it.
  const registry::SessionKey key{registry::SessionId{shares::test::identity(1).instance}, 1};
  const auto exempt = [&] { return features::share_sweep_exempt(*tables, key, 0, 0, 1000, 60); };
  {
    auto handle = shares::register_share_session(store_runtime, shares::test::identity(1), 10s, "alice");
    ASSERT_TRUE(handle.has_value());
    std::shared_ptr<session_command::ShareSession> session =
        std::make_shared<features::StoreShareSession>(std::move(*handle), tables);
    EXPECT_FALSE(exempt());
    {
      auto first = sessions->begin_share_change(session, true);
      auto second = sessions->begin_share_change(session, false);
      EXPECT_TRUE(first->with_additions());
      EXPECT_TRUE(exempt());
      first.reset();
      EXPECT_TRUE(exempt());  // one batch is still in flight
    }
    EXPECT_FALSE(exempt());
    (*tables->changes.lock())->emplace(key, features::ShareChange{0, 0, 1000, 1000});
    EXPECT_TRUE(exempt());  // a fresh change entry spares it too
    (void)shares::release_session_shares(
        std::static_pointer_cast<features::StoreShareSession>(session)->handle());
  }
  EXPECT_TRUE((*tables->uploads.lock())->empty());
  EXPECT_TRUE((*tables->changes.lock())->empty());
  EXPECT_FALSE(exempt());

  // A share session known to no tables counts nothing.
  auto handle = shares::register_share_session(store_runtime, shares::test::identity(2), 10s, "bob");
  ASSERT_TRUE(handle.has_value());
  std::shared_ptr<session_command::ShareSession> untracked =
      std::make_shared<features::StoreShareSession>(std::move(*handle));
  auto pending = sessions->begin_share_change(untracked, true);
  EXPECT_TRUE((*tables->uploads.lock())->empty());
  pending.reset();
  (void)shares::release_session_shares(std::static_pointer_cast<features::StoreShareSession>(untracked)->handle());
  untracked.reset();

}

}  // namespace
}  // namespace brellix::bootstrap
