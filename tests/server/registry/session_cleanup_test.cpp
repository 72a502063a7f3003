#include "registry/session_cleanup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "registry/main_login_store.h"
#include "registry/registry_impl.h"
#include "registry_fixture.h"
#include "registry_testing.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

struct FakeChannels : SessionChannelHandle {
  bool fail = false;
  bool notice_failed = false;
  std::vector<TerminalDelivery> notices;
  std::expected<ChannelDepartures, ChannelCleanupFailed> remove_session_memberships(const SessionKey&) override {
    if (fail) return std::unexpected(ChannelCleanupFailed{});
    return ChannelDepartures{std::move(notices), {"#music", "#chat"}, notice_failed};
  }
};

// Totals no cleanup writes: a stored account still holding them was not
// written.
constexpr std::uint64_t kSeeded = 77;

struct Fixture {
  brellix::testing::TempDir dir;
  persistence::MainDatabase database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite").value();
  std::shared_ptr<MainLoginStore> store =
      std::make_shared<MainLoginStore>(std::make_shared<persistence::MainConnectionPool>(database, 2));
  std::pair<std::shared_ptr<SessionLifecycleSink>, runtime::QueueReceiver<LifecycleEvent>> queue;
  runtime::QueueReceiver<LifecycleEvent>& events = queue.second;
  std::shared_ptr<SessionRegistry> registry;

  explicit Fixture(std::size_t sink_capacity = 16)
      : queue(make_session_lifecycle_queue(sink_capacity)),
        registry(SessionRegistry::create(
            {.database = DatabaseContext{database.path, 0, store}, .lifecycle_sink = std::move(queue.first)})) {}
  // The account `login_of(name, level, id)` logs in to, holding kSeeded
  // downloads and uploads.
  void add_account(const std::string& name, UserLevel level, std::uint8_t id) {
    persistence::AccountRegistration request;
    request.username = name;
    request.level = level;
    request.new_id[0] = id;
    request.downloads = static_cast<std::int64_t>(kSeeded);
    request.uploads = static_cast<std::int64_t>(kSeeded);
    request.created_by = "test";
    request.last_set_by = "test";
    ASSERT_TRUE(persistence::register_account(database, request));
  }
  StoredAccount stored(std::string_view name) {
    auto found = store->find_registered_user_by_key(name_key(name));
    EXPECT_TRUE(found && *found) << name;
    return found && *found ? **found : StoredAccount{};
  }
  std::vector<SessionPresenceEvent> drain() {
    std::vector<SessionPresenceEvent> out;
    while (auto event = events.try_receive()) out.push_back(std::get<SessionPresenceEvent>(std::move(*event)));
    return out;
  }
};

TEST(Cleanup, ACommittedSessionLeavesEverythingAndSavesItsTotals) {
  Fixture f;
  f.add_account("Mod", kLevelModerator, 5);
  auto login = login_of("Mod", kLevelModerator, 5);
  login.transfers.edit().total_downloads = 3;
  login.transfers.edit().total_uploads = 4;
  login.identity.cloaked = true;
  auto mod = log_in(*f.registry, login);
  ASSERT_TRUE(mod);
  auto [member_egress, member_outbound, member_close, member_close_requests] = make_terminal_egress(4096);
  auto channels = std::make_shared<FakeChannels>();
  channels->notices.push_back({SessionKey{SessionId::random(), 1}, member_egress, member_close,
                               {protocol::SharedBytes::copy_of("part")}});
  f.drain();

  SessionCleanupGuard guard(make_cleanup_route(f.registry, channels), mod->key);
  ASSERT_TRUE(clean_up_session(guard).has_value());
  EXPECT_FALSE(guard.armed());
  EXPECT_FALSE(mod->open->load());
  EXPECT_EQ(f.registry->count_terminals().value(), 0u);
  EXPECT_TRUE(f.registry->snapshot_user_terminals("mod")->empty());
  EXPECT_TRUE(f.registry->list_session_summaries()->empty());
  EXPECT_TRUE(member_outbound.try_receive().has_value());

  const auto saved = f.stored("Mod");
  EXPECT_EQ(saved.downloads, 3u);
  EXPECT_EQ(saved.uploads, 4u);
  EXPECT_EQ(saved.state_bits & 8, 8u);  // cloaked

  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].online);
  EXPECT_TRUE(events[0].first_or_last);
  EXPECT_EQ(events[0].channels, (std::vector<std::string>{"#music", "#chat"}));
  // The departure carries the terminal's own login record and address.
  EXPECT_EQ(events[0].key, mod->key);
  EXPECT_EQ(events[0].login.identity.nick, "Mod");
  EXPECT_EQ(events[0].login.identity.client_info, "client 1.0");
  EXPECT_EQ(events[0].login.identity.level, kLevelModerator);
  EXPECT_TRUE(events[0].login.identity.cloaked);
  EXPECT_EQ(events[0].login.transfers->total_downloads, 3u);
  EXPECT_EQ(events[0].peer_address, PeerAddress::v4(192, 0, 2, 1));
  // A disarmed guard does nothing a second time.
  EXPECT_TRUE(clean_up_session(guard).has_value());
}

TEST(Cleanup, AFailedMembershipRemovalIsReportedAfterTheRemoval) {
  Fixture f;
  auto user = log_in(*f.registry, login_of("u"));
  auto channels = std::make_shared<FakeChannels>();
  channels->fail = true;
  SessionCleanupGuard guard(make_cleanup_route(f.registry, channels), user->key);
  EXPECT_EQ(clean_up_session(guard).error(), SessionRegistryError::MembershipCleanupFailed);
  EXPECT_FALSE(guard.armed());
  EXPECT_EQ(f.registry->count_terminals().value(), 0u);
}

// A session keeps its guard in its own block, moved there from the login's:
// the cleanup moves with the guard, so the one it was moved from owes none
// (dropped, it must not remove the terminal of a session still online) and
// the one it went to still owes it.
TEST(Cleanup, AMovedGuardOwesTheCleanupOnce) {
  Fixture f;
  auto user = log_in(*f.registry, login_of("u"));
  ASSERT_TRUE(user);
  std::optional<SessionCleanupGuard> kept;
  {
    SessionCleanupGuard handed(make_cleanup_route(f.registry), user->key);
    kept.emplace(std::move(handed));
    EXPECT_FALSE(handed.armed());
  }
  EXPECT_TRUE(kept->armed());
  EXPECT_EQ(kept->key(), user->key);
  EXPECT_EQ(f.registry->snapshot_user_terminals("u")->size(), 1u);
  kept.reset();
  EXPECT_TRUE(f.registry->snapshot_user_terminals("u")->empty());
}

TEST(Cleanup, AReservationIsRemovedWithoutEventsOrStoreWrites) {
  Fixture f;
  f.add_account("pending", kLevelUser, 6);
  auto key = f.registry->reserve_session_name("pending", SessionId::random());
  auto version = published_version_of(*f.registry).value();
  SessionCleanupGuard guard(make_cleanup_route(f.registry), *key);
  ASSERT_TRUE(clean_up_session(guard).has_value());
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(f.stored("pending").downloads, kSeeded);
  EXPECT_EQ(published_version_of(*f.registry).value(), version);
  EXPECT_TRUE(f.registry->reserve_session_name("pending", SessionId::random()).has_value());
}

TEST(Cleanup, TheLastCommittedTerminalReportsTheUserGoneBesideAReservation) {
  Fixture f;
  auto alice = log_in(*f.registry, login_of("alice", kLevelUser, 1));
  ASSERT_TRUE(f.registry->reserve_additional_terminal("alice", SessionId::random()));
  f.drain();
  ASSERT_TRUE(recover_session_cleanup(*f.registry, alice->key, true).value());
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].first_or_last);
}

TEST(Cleanup, ASecondRemovalIsInProgressUnlessForced) {
  Fixture f;
  auto user = log_in(*f.registry, login_of("u"));
  auto first = begin_terminal_removal(*f.registry, user->key, false, false);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(begin_terminal_removal(*f.registry, user->key, false, false).error(),
            SessionRegistryError::CleanupInProgress);
  auto forced = begin_terminal_removal(*f.registry, user->key, true, false);
  ASSERT_TRUE(forced.has_value() && forced->has_value());
  // A terminal that is not closing is never detached.
  ASSERT_TRUE(clear_terminal_closing_flag(*f.registry, user->key).has_value());
  EXPECT_FALSE(detach_terminal(*f.registry, user->key, std::move(**first)).value());
  EXPECT_EQ(f.registry->snapshot_user_terminals("u")->size(), 1u);
}

TEST(Cleanup, NoLifecycleCapacityHandsTheSessionToTheRetryWorker) {
  Fixture f(1);
  f.add_account("u", kLevelUser, 2);
  auto user = log_in(*f.registry, login_of("u", kLevelUser, 2));
  ASSERT_TRUE(user);
  // The started event fills the queue.
  SessionCleanupGuard guard(make_cleanup_route(f.registry), user->key);
  EXPECT_EQ(clean_up_session(guard).error(), SessionRegistryError::LifecycleBackpressure);
  EXPECT_FALSE(guard.armed());
  EXPECT_FALSE(user->open->load());  // withdrawn
  EXPECT_EQ(pending_cleanup_retries_of(*f.registry), 1u);
  // Withdrawn but not closing: the worker can retry.
  EXPECT_FALSE(find_terminal_by_key(**f.registry->impl().state.lock(), user->key)->closing);

  EXPECT_EQ(f.drain().size(), 1u);  // room for the departure event now
  (void)brellix::testing::wait_until([&] { return pending_cleanup_retries_of(*f.registry) == 0; }, std::chrono::seconds(4),
                                     std::chrono::milliseconds(10));
  EXPECT_EQ(pending_cleanup_retries_of(*f.registry), 0u);
  EXPECT_TRUE(f.registry->snapshot_user_terminals("u")->empty());
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].online);
  EXPECT_EQ(f.stored("u").downloads, 0u);  // the session's totals, saved by the worker
  ASSERT_TRUE(shut_down_session_cleanup(*f.registry).has_value());
}

TEST(Cleanup, HandingOffAScheduledKeyKeepsItsEntry) {
  Fixture f;
  SessionKey key{SessionId::random(), 3};
  ASSERT_TRUE(hand_off_session_cleanup(*f.registry, key).has_value());
  CleanupRetryEntry before;
  {
    std::lock_guard lock(f.registry->impl().cleanup_retry_schedule_mutex);
    before = f.registry->impl().cleanup_retry_schedule.at(key);
  }
  ASSERT_TRUE(hand_off_session_cleanup(*f.registry, key).has_value());  // a pending wake-up is no error
  {
    std::lock_guard lock(f.registry->impl().cleanup_retry_schedule_mutex);
    if (auto it = f.registry->impl().cleanup_retry_schedule.find(key); it != f.registry->impl().cleanup_retry_schedule.end()) {
      EXPECT_EQ(it->second.due, before.due);
    }
  }
  ASSERT_TRUE(shut_down_session_cleanup(*f.registry).has_value());
  EXPECT_EQ(ensure_cleanup_retry_worker(*f.registry).error(), SessionRegistryError::CleanupWorkerUnavailable);
  EXPECT_EQ(hand_off_session_cleanup(*f.registry, key).error(), SessionRegistryError::CleanupWorkerUnavailable);
}

TEST(Cleanup, WithoutTheWorkerTheGuardsDropRemovesTheTerminalWithoutTotals) {
  Fixture f(1);
  f.add_account("u", kLevelUser, 2);
  auto user = log_in(*f.registry, login_of("u", kLevelUser, 2));
  ASSERT_TRUE(shut_down_session_cleanup(*f.registry).has_value());  // saves u's totals once
  ASSERT_EQ(f.stored("u").downloads, 0u);
  ASSERT_TRUE(f.store->store_user_transfer_counts(f.stored("u").id, kSeeded, kSeeded));
  {
    SessionCleanupGuard guard(make_cleanup_route(f.registry), user->key);
  }
  EXPECT_TRUE(f.registry->snapshot_user_terminals("u")->empty());
  EXPECT_EQ(f.stored("u").downloads, kSeeded);
  EXPECT_EQ(f.drain().size(), 1u);  // only the started event
}

TEST(RetryDelay, DoublesToSixtySecondsWithTenPercentJitter) {
  using std::chrono::seconds;
  std::chrono::nanoseconds delay = seconds(1);
  std::vector<long> delays;
  for (int i = 0; i < 8; ++i) {
    delay = next_cleanup_retry_delay(delay);
    delays.push_back(std::chrono::duration_cast<seconds>(delay).count());
  }
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
  for (std::uint32_t r : {0u, 1u, 6000u, 12000u, 65535u}) {
    auto wait = cleanup_retry_wait(seconds(60), static_cast<std::uint16_t>(r)).count();
    EXPECT_GE(wait, 54'000);
    EXPECT_LE(wait, 60'000);
  }
  EXPECT_EQ(cleanup_retry_wait(seconds(2), 0).count(), 1800);
  EXPECT_EQ(cleanup_retry_wait(std::chrono::milliseconds(100), 0).count(), 1000);
}

TEST(ShutdownSave, WritesTheTotalsOfEveryRegisteredTerminalAndStopsAtTheFirstFailure) {
  Fixture f;
  f.add_account("a", kLevelUser, 1);
  auto login = login_of("a", kLevelUser, 1);
  login.transfers.edit().total_uploads = 9;
  ASSERT_TRUE(log_in(*f.registry, login));
  ASSERT_TRUE(log_in(*f.registry, login_of("guest")));
  ASSERT_TRUE(shut_down_session_cleanup(*f.registry).has_value());
  EXPECT_EQ(f.stored("a").uploads, 9u);
  EXPECT_EQ(f.stored("a").downloads, 0u);

  // The account's totals row is gone: the write changes no row.
  {
    const auto id = f.stored("a").id;
    persistence::MainConnectionPool pool(f.database, 1);
    auto connection = pool.acquire().value();
    auto statement = connection->prepare("DELETE FROM user_link_sync WHERE user_id = ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_blob(1, id));
    ASSERT_TRUE(statement->run());
  }
  EXPECT_EQ(shut_down_session_cleanup(*f.registry).error(), SessionRegistryError::TransferPersistenceFailed);

  auto plain = SessionRegistry::create();
  EXPECT_TRUE(shut_down_session_cleanup(*plain).has_value());
}

TEST(Fanout, GroupedFramesGoOutAsOneItemPerTerminalAndRefusalsAreCounted) {
  auto [egress, outbound, egress_close, egress_closed] = make_terminal_egress(64 * 8);
  auto [full, full_outbound, full_close, full_closed] = make_terminal_egress(OutboundLimits::without_byte_limit(1));
  ASSERT_EQ(push_outbound(full, FramesItem{}), PushOutcome::Queued);
  auto [close, close_requests] = runtime::make_watch(false);
  SessionKey a{SessionId::random(), 1};
  SessionKey b{SessionId::random(), 2};
  std::vector<TerminalDelivery> deliveries;
  deliveries.push_back({a, egress, close, {protocol::SharedBytes::copy_of("1")}});
  deliveries.push_back({b, full, close, {protocol::SharedBytes::copy_of("x")}});
  deliveries.push_back({a, egress, close, {protocol::SharedBytes::copy_of("2")}});
  auto counts = deliver_grouped_frames(std::move(deliveries));
  EXPECT_EQ(counts.attempted, 2u);
  EXPECT_EQ(counts.queue_full, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_TRUE(close_requests.borrow());
  auto item = outbound.try_receive();
  ASSERT_TRUE(item.has_value());
  auto& frames = std::get<FramesItem>(*item).frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].view(), "1");
  EXPECT_EQ(frames[1].view(), "2");
}

}  // namespace
}  // namespace brellix::registry
