#include "admin/logs/operation_log_stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "persistence/accounts/settings_sections.h"
#include "persistence/migrations.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;
using observability::OperationCategory;
using observability::OperationEvent;
using Kind = OperationLogItem::Kind;

OperationEvent numbered(OperationCategory category, std::int64_t n) {
  OperationEvent event{"test.event", category, std::nullopt, {}};
  event.with("n", n);
  return event;
}

// The "n" members of a snapshot's array or of one entry.
std::vector<std::int64_t> numbers_of(const OperationLogItem& item) {
  std::vector<std::int64_t> numbers;
  auto json = nlohmann::json::parse(item.json);
  if (!json.is_array()) json = nlohmann::json::array({json});
  for (const auto& event : json) numbers.push_back(event.at("n").get<std::int64_t>());
  return numbers;
}

class OperationLogFollowerTest : public ::testing::Test {
 protected:
  void start_log(std::size_t feed_capacity = 1024) {
    observability::OperationLogConfig config;
    config.logs_dir = temp_.path() / "logs";
    config.run_dir = temp_.path() / "run";
    config.feed_capacity = feed_capacity;
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
  }
  void TearDown() override {
    if (log_) log_->shutdown(5s);
  }

  OperationLogFollowerContext context(runtime::BlockingPool& pool) {
    return OperationLogFollowerContext{log_, &pool, &clock_, scheduler_.executor()};
  }
  OperationLogFollower follow(std::optional<observability::OperationLogPosition> resume = std::nullopt,
                              OperationLogFilter filter = {}) {
    return spawn_operation_log_follower(context(scheduler_.blocking_pool()), resume, filter);
  }

  // Records and waits until the store holds the event (the snapshot query
  // is answered by the store's thread after what it queued before).
  void record(const OperationEvent& event) {
    ASSERT_EQ(log_->record(event), observability::OperationQueueResult::Queued);
  }

  // The next item, or none after `limit` (a follower that ended gives none too).
  static std::optional<OperationLogItem> next(OperationLogFollower& follower, std::chrono::milliseconds limit = 5s) {
    std::optional<OperationLogItem> out;
    (void)brellix::testing::wait_until(
        [&] {
          auto item = follower.items.try_receive();
          if (item) out = std::move(*item);
          return item || item.error() == runtime::QueueError::Closed;
        },
        limit, 2ms);
    return out;
  }
  static bool ended(OperationLogFollower& follower) {
    bool closed = false;
    (void)brellix::testing::wait_until(
        [&] {
          auto item = follower.items.try_receive();
          closed = !item && item.error() == runtime::QueueError::Closed;
          return item || closed;
        },
        5s, 2ms);
    return closed;
  }

  brellix::testing::TempDir temp_;
  brellix::testing::ManualClock clock_;  // outlives the scheduler
  runtime::Scheduler scheduler_;
  std::shared_ptr<observability::OperationLog> log_;
  std::vector<OperationLogFollower> followers_;  // ended before the scheduler stops
};

TEST_F(OperationLogFollowerTest, AnEmptyLogGivesAnEmptySnapshotThenAHeartbeatEveryFifteenSeconds) {
  start_log();
  auto follower = follow();
  auto first = next(follower);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::Snapshot);
  EXPECT_EQ(first->json, "[]");
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(14s);
  EXPECT_FALSE(next(follower, 100ms));
  clock_.advance(1s);
  auto beat = next(follower);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->kind, Kind::Heartbeat);
  // A long pause skips the missed ticks: one heartbeat, not three.
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(46s);
  ASSERT_TRUE(next(follower));
  EXPECT_FALSE(next(follower, 100ms));
}

TEST_F(OperationLogFollowerTest, ResumesAfterTheGivenPositionAndThenFollowsLiveEvents) {
  start_log();
  auto watcher = log_->feed().subscribe();
  for (std::int64_t n = 1; n <= 3; ++n) record(numbered(OperationCategory::Admin, n));
  std::vector<observability::OperationLogPosition> positions;
  while (positions.size() < 3) {
    auto got = runtime::blocking_wait_for(watcher.source());
    positions.push_back(std::get<observability::OperationFeedItem>(got).position);
  }
  auto follower = follow(positions[0]);
  auto snapshot = next(follower);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->kind, Kind::Snapshot);
  EXPECT_EQ(numbers_of(*snapshot), (std::vector<std::int64_t>{2, 3}));

  record(numbered(OperationCategory::System, 4));
  auto entry = next(follower);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, Kind::Entry);
  EXPECT_EQ(numbers_of(*entry), (std::vector<std::int64_t>{4}));
  const auto id = observability::parse_operation_log_position(entry->id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->epoch, log_->epoch());
  EXPECT_EQ(id->sequence, positions[2].sequence + 1);

  // A resume position of another run is no resume: the newest events come.
  auto stranger = follow(observability::OperationLogPosition{log_->epoch() + 1, 1});
  auto whole = next(stranger);
  ASSERT_TRUE(whole);
  EXPECT_EQ(numbers_of(*whole), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(OperationLogFollowerTest, EventsRecordedWhileTheSnapshotIsTakenArriveExactlyOnce) {
  start_log();
  for (int round = 0; round < 5; ++round) {
    auto follower = follow();
    const std::int64_t base = round * 100;
    for (std::int64_t n = 1; n <= 20; ++n) record(numbered(OperationCategory::Admin, base + n));
    std::map<std::int64_t, int> seen;
    std::size_t mine = 0;
    while (mine < 20) {
      auto item = next(follower);
      ASSERT_TRUE(item) << "round " << round << ", " << mine << " of 20 seen";
      for (auto n : numbers_of(*item)) {
        if (n > base) {
          ++seen[n];
          ++mine;
        }
      }
    }
    EXPECT_FALSE(next(follower, 50ms));
    for (const auto& [n, count] : seen) EXPECT_EQ(count, 1) << n;
  }
}

TEST_F(OperationLogFollowerTest, TheFilterHoldsForSnapshotsAndLiveEventsAndTheDiagnosticSpanOpensIt) {
  start_log();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count();
  struct Case {
    const char* name;
    OperationLogFilter filter;
    std::vector<std::int64_t> expected;  // numbers of the events below that pass
  };
  // 1 login, 2 logout, 3 search, 4 browse, 5 transfer, 6 admin, 7 system, 8 audit, 9 link
  const Case cases[] = {
      {"all on", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"search off", {true, false, true, true, std::nullopt}, {1, 2, 4, 5, 6, 7, 8, 9}},
      {"all off", {false, false, false, false, std::nullopt}, {6, 7, 8, 9}},
      {"all off, diagnostics running", {false, false, false, false, now + 60}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"all off, diagnostics expired", {false, false, false, false, now}, {6, 7, 8, 9}},
  };
  const OperationCategory categories[] = {OperationCategory::Login,  OperationCategory::Logout,
                                          OperationCategory::Search, OperationCategory::Browse,
                                          OperationCategory::Transfer, OperationCategory::Admin,
                                          OperationCategory::System, OperationCategory::Audit,
                                          OperationCategory::Link};
  for (std::int64_t n = 1; n <= 9; ++n) record(numbered(categories[n - 1], n));
  for (const auto& c : cases) {
    auto follower = follow(std::nullopt, c.filter);
    auto snapshot = next(follower);
    ASSERT_TRUE(snapshot) << c.name;
    std::vector<std::int64_t> in_snapshot;
    for (auto n : numbers_of(*snapshot)) {
      if (n <= 9) in_snapshot.push_back(n);
    }
    EXPECT_EQ(in_snapshot, c.expected) << c.name;
    followers_.push_back(std::move(follower));
  }
  // The same events live, numbered 11 to 19.
  for (std::int64_t n = 11; n <= 19; ++n) record(numbered(categories[n - 11], n));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::int64_t> live;
    while (auto item = next(followers_[i], 200ms)) {
      if (item->kind == Kind::Entry) live.push_back(numbers_of(*item).front() - 10);
    }
    EXPECT_EQ(live, cases[i].expected) << cases[i].name;
  }
}

TEST_F(OperationLogFollowerTest, AReaderThatFellBehindGetsAFreshSnapshotInPlaceOfTheLostEvents) {
  start_log(4);
  auto follower = follow();
  // The follower holds the empty snapshot in the queue and waits to hand
  // over the first live event while the feed overwrites the rest.
  for (std::int64_t n = 1; n <= 30; ++n) record(numbered(OperationCategory::Admin, n));
  auto first = next(follower);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::Snapshot);
  std::vector<OperationLogItem> rest;
  while (auto item = next(follower, 300ms)) rest.push_back(std::move(*item));
  ASSERT_FALSE(rest.empty());
  auto fresh = std::find_if(rest.begin(), rest.end(), [](const auto& item) { return item.kind == Kind::Snapshot; });
  ASSERT_NE(fresh, rest.end());
  EXPECT_EQ(numbers_of(*fresh).back(), 30);
  // Nothing of the fresh snapshot comes again, and following goes on.
  EXPECT_EQ(std::count_if(fresh + 1, rest.end(), [](const auto& item) { return item.kind == Kind::Entry; }), 0);
  record(numbered(OperationCategory::Admin, 31));
  auto after = next(follower);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, Kind::Entry);
  EXPECT_EQ(numbers_of(*after), (std::vector<std::int64_t>{31}));
}

TEST_F(OperationLogFollowerTest, StoppingWhileTheSnapshotQueryWaitsEndsWithoutAnItem) {
  start_log();
  runtime::BlockingPool pool(runtime::BlockingPool::Options{1, std::chrono::milliseconds(10'000)});
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(pool.submit([held] { held.wait(); }));
  auto follower = spawn_operation_log_follower(context(pool), std::nullopt, {});
  { auto gone = std::move(follower.stop); }
  EXPECT_TRUE(ended(follower));
  release.set_value();
  pool.stop();
}

TEST_F(OperationLogFollowerTest, TheOperationLogsShutdownEndsTheFollower) {
  start_log();
  auto follower = follow();
  ASSERT_TRUE(next(follower));
  log_->shutdown(5s);
  EXPECT_TRUE(ended(follower));
}

std::string render(std::vector<OperationLogItem> items) {
  auto [sender, receiver] = runtime::make_bounded_queue<OperationLogItem>(items.size() + 1);
  for (auto& item : items) EXPECT_TRUE(sender.try_send(std::move(item)));
  sender = runtime::BoundedSender<OperationLogItem>(nullptr);
  boost::asio::io_context context;
  auto rendered = boost::asio::co_spawn(
      context,
      [&receiver]() -> runtime::Awaitable<std::string> {
        std::string all;
        while (auto event = co_await log_stream_event(receiver)) all += *event + "|";
        co_return all;
      },
      boost::asio::use_future);
  context.run();
  return rendered.get();
}

TEST(OperationLogStreamTest, ItemsBecomeServerSentEventsAndTheStreamEndsWithTheFollower) {
  const std::string rendered = render({
      {Kind::Snapshot, {}, R"([{"a":1},{"b":2}])"},
      {Kind::Entry, "3:1542", R"({"a":1})"},
      {Kind::Heartbeat, {}, {}},
  });
  EXPECT_EQ(rendered,
            "event: log_snapshot\nretry: 2000\ndata: [{\"a\":1},{\"b\":2}]\n\n|"
            "event: log\nid: 3:1542\nretry: 2000\ndata: {\"a\":1}\n\n|"
            ": heartbeat\n\n|");
}

TEST(OperationLogStreamTest, JoinsJsonTextsAsTheyAre) {
  EXPECT_EQ(join_json_array({}), "[]");
  EXPECT_EQ(join_json_array({R"({"a":1})", R"({"b":2})"}), R"([{"a":1},{"b":2}])");
  EXPECT_EQ(operation_event_id({12, 40}), "12:40");
}

TEST(OperationLogStreamTest, LastEventIdIsAResumePositionOnlyWhenItIsAValidId) {
  struct Case {
    std::optional<std::string> header;
    std::optional<observability::OperationLogPosition> expected;
  };
  const Case cases[] = {
      {"12:40", observability::OperationLogPosition{12, 40}},
      {"+7:8", observability::OperationLogPosition{7, 8}},
      {"18446744073709551615:1", observability::OperationLogPosition{18446744073709551615ull, 1}},
      {"12:40:1", std::nullopt},
      {std::string("12:4\x01", 5), std::nullopt},
      {"12:40\xC3\xA9", std::nullopt},
      {"18446744073709551616:1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.header) headers.add("Last-Event-ID", *c.header);
    EXPECT_EQ(resume_position_of(headers), c.expected) << c.header.value_or("(none)");
  }
}

TEST(OperationLogStreamTest, TheStoredLogOutputSettingsGiveTheFilter) {
  auto without = log_output_filter(std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->login_logout && without->search && without->browse && without->transfer);
  EXPECT_FALSE(without->diagnostic_expiry);

  brellix::testing::TempDir dir;
  auto opened = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(opened);
  auto stored = persistence::read_log_output_settings(*opened);
  ASSERT_TRUE(stored);
  stored->search_requests = false;
  stored->file_transfers = false;
  stored->diagnostic_expiry = persistence::DiagnosticExpiry{1'900'000'000, persistence::DiagnosticLogSpan::OneHour};
  ASSERT_TRUE(persistence::write_log_output_settings(*opened, stored->revision, *stored, "admin"));
  auto filter = log_output_filter(*opened);
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->login_logout && filter->browse);
  EXPECT_FALSE(filter->search || filter->transfer);
  EXPECT_EQ(filter->diagnostic_expiry, 1'900'000'000);

  // Unreadable settings: the log routes answer 503 log_output_unavailable.
  {
    auto connection = persistence::open_main_database(*opened);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("UPDATE app_settings SET json_value = '5' WHERE section = 'log_output'"));
  }
  EXPECT_FALSE(log_output_filter(*opened));
  auto refused = log_output_filter_or_unavailable(*opened);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503u);
  EXPECT_EQ(refused.error().body, R"({"error":"log_output_unavailable"})");
}

}  // namespace
}  // namespace brellix::admin
