// The channel log, the diagnostic log and the online-rate store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "observability/channel_log.h"
#include "observability/diagnostic_log.h"
#include "observability/online_rate.h"
#include "observability/online_rate_recorder.h"
#include "persistence/migrations.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::observability {
namespace {

using namespace std::chrono_literals;

using testing::read_file;

constexpr LocalDateTime kWhen{2024, 3, 9, 7, 5, 1};

TEST(ChannelLogNames, NoNameLeavesTheFolder) {
  struct Case {
    std::string channel;
    std::string expected;
  };
  const Case cases[] = {
      {"#chat", "#chat-20240309.log"},
      {"../etc/passwd", "..%2Fetc%2Fpasswd-20240309.log"},
      {"/abs", "%2Fabs-20240309.log"},
      {"a\\b", "a%5Cb-20240309.log"},
      {"..", "..-20240309.log"},
      {"sp ace:%", "sp%20ace%3A%25-20240309.log"},
      {"\xE6\x97\xA5", "%E6%97%A5-20240309.log"},
      // Never the diagnostic log of the same folder.
      {"diagnostic", "%64iagnostic-20240309.log"},
      {"Diagnostic", "%44iagnostic-20240309.log"},
      {"#diagnostic", "#diagnostic-20240309.log"},
      {"diagnostics", "diagnostics-20240309.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_log_file_name(c.channel, kWhen), c.expected) << c.channel;

  const std::string long_a(300, '/');
  std::string long_b(300, '/');
  long_b.back() = 'x';
  const auto a = channel_log_file_name(long_a, kWhen);
  const auto b = channel_log_file_name(long_b, kWhen);
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 255u);
  for (const auto& name : {a, b}) {
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_TRUE(name.ends_with("-20240309.log"));
  }
}

TEST(ChannelLogLines, MessageJoinAndPart) {
  EXPECT_EQ(format_channel_log_line("bob", {ChannelLogEntryKind::Message, "hi\r\nthere"}, kWhen),
            "[07:05:01]   bob : hi  there");
  EXPECT_EQ(format_channel_log_line("bob", {ChannelLogEntryKind::Joined, "bob joined"}, kWhen), "[07:05:01] bob joined");
  EXPECT_EQ(format_channel_log_line("bob", {ChannelLogEntryKind::Parted, "bob left"}, kWhen), "[07:05:01] bob left");
}

TEST(ChannelLogWriterTest, WritesEveryQueuedLineOnStopAndStaysInItsFolder) {
  testing::TempDir temp;
  const auto logs = temp.path() / "logs";
  auto writer = ChannelLogWriter::start(logs);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 500; ++i) {
    enqueue_channel_log_entry(*writer, "../escape", "bob", {ChannelLogEntryKind::Message, std::to_string(i)}, kWhen);
    enqueue_channel_log_entry(*writer, "#c" + std::to_string(i % 40), "bob", {ChannelLogEntryKind::Joined, "bob joined"}, kWhen);
  }
  (*writer)->set_enabled(false);
  enqueue_channel_log_entry(*writer, "#off", "bob", {ChannelLogEntryKind::Joined, "bob joined"}, kWhen);
  ASSERT_TRUE((*writer)->stop(5s));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "escape-20240309.log"));
  EXPECT_FALSE(std::filesystem::exists(logs / "#off-20240309.log"));
  std::istringstream lines(read_file(logs / "..%2Fescape-20240309.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line, "[07:05:01]   bob : " + std::to_string(count));
  EXPECT_EQ(count, 500);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), std::filesystem::directory_iterator()), 41);
}

// Producers on several threads, each with a channel of its own and one
// shared channel: every line arrives whole, once, and in its producer's
// order, in the file of its channel.
TEST(ChannelLogWriterTest, LinesFromSeveralThreadsArriveWholeAndInOrder) {
  testing::TempDir temp;
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  auto writer = ChannelLogWriter::start(temp.path(), kThreads * kLines * 2);
  ASSERT_TRUE(writer);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      const std::string own = "#own" + std::to_string(t);
      const std::string padding(40 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i) + ":" + padding;
        enqueue_channel_log_entry(*writer, own, "bob", {ChannelLogEntryKind::Message, text}, kWhen);
        enqueue_channel_log_entry(*writer, "#shared", "bob", {ChannelLogEntryKind::Message, text}, kWhen);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE((*writer)->stop(5s));
  EXPECT_EQ((*writer)->consecutive_drops(), 0u);

  const auto expected_line = [](int t, int i) {
    return "[07:05:01]   bob : " + std::to_string(t) + ":" + std::to_string(i) + ":" +
           std::string(40 + t * 50, static_cast<char>('a' + t));
  };
  for (int t = 0; t < kThreads; ++t) {
    std::istringstream lines(read_file(temp.path() / ("#own" + std::to_string(t) + "-20240309.log")));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) ASSERT_EQ(line, expected_line(t, count));
    EXPECT_EQ(count, kLines);
  }
  std::istringstream shared(read_file(temp.path() / "#shared-20240309.log"));
  int next[kThreads] = {};
  for (std::string line; std::getline(shared, line);) {
    const int t = line.size() > 19 ? line[19] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, expected_line(t, next[t]));
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// A writer that has gone to sleep for want of lines is woken by the next
// one; no stop is needed for it to reach the file.
TEST(ChannelLogWriterTest, ALineForASleepingWriterIsWrittenWithoutAStop) {
  testing::TempDir temp;
  auto writer = ChannelLogWriter::start(temp.path());
  ASSERT_TRUE(writer);
  const auto file = temp.path() / "#c-20240309.log";
  const auto written = [&](std::string_view expected) {
    return brellix::testing::wait_until([&] { return std::filesystem::exists(file) && read_file(file) == expected; });
  };
  for (const auto idle : {0ms, 300ms}) {
    // Real time on purpose: the writer lingers for a number of real pauses
    // before it sleeps (it takes no clock), and the case is a line for a
    // writer asleep; 300 ms is well past the lingering.
    std::this_thread::sleep_for(idle);
    enqueue_channel_log_entry(*writer, "#c", "bob", {ChannelLogEntryKind::Joined, "bob joined"}, kWhen);
  }
  EXPECT_TRUE(written("[07:05:01] bob joined\n[07:05:01] bob joined\n"));
  ASSERT_TRUE((*writer)->stop(5s));
}

TEST(ChannelLogWriterTest, NeverWritesThroughALinkNamedLikeAChannelLog) {
  testing::TempDir temp;
  const auto logs = temp.path() / "logs";
  std::filesystem::create_directories(logs);
  { std::ofstream(temp.path() / "outside") << "kept\n"; }
  std::filesystem::create_symlink(temp.path() / "outside", logs / "#c-20240309.log");
  auto writer = ChannelLogWriter::start(logs);
  ASSERT_TRUE(writer);
  ::testing::internal::CaptureStderr();
  enqueue_channel_log_entry(*writer, "#c", "bob", {ChannelLogEntryKind::Joined, "bob joined"}, kWhen);
  ASSERT_TRUE((*writer)->stop(5s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_CHANNEL_LOG_DEGRADED write-failed file=#c-20240309.log\n");
  EXPECT_EQ(read_file(temp.path() / "outside"), "kept\n");
}

TEST(ChannelLogWriterTest, FullQueueCountsAndReportsAtPowersOfTwo) {
  testing::TempDir temp;
  auto writer = ChannelLogWriter::start(temp.path());
  ASSERT_TRUE(writer);
  (*writer)->stop(5s);  // refuses everything from now on
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) (*writer)->enqueue("#c", kWhen, "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_CHANNEL_LOG_DEGRADED queue-full consecutive=1\n"
            "BRELLIX_CHANNEL_LOG_DEGRADED queue-full consecutive=2\n"
            "BRELLIX_CHANNEL_LOG_DEGRADED queue-full consecutive=3\n"
            "BRELLIX_CHANNEL_LOG_DEGRADED queue-full consecutive=5\n"
            "BRELLIX_CHANNEL_LOG_DEGRADED queue-full consecutive=9\n");
  EXPECT_EQ((*writer)->consecutive_drops(), 9u);
}

class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  testing::TempDir temp_;
  // 2024-01-01T23:59:59Z.
  brellix::testing::ManualClock clock_{brellix::testing::ManualClock::kDefaultSystemStart + 86'399s};
};

TEST_F(DiagnosticLogTest, MirrorsOnlyBrellixLinesWhileOnAndRollsOverAtMidnight) {
  DiagnosticLog log{WallClock(clock_)};
  // Before start the switch is not loaded yet: the lines wait and are judged
  // by their time against the switch loaded at start.
  log.offer_stderr_line("BRELLIX_EARLY kept in the ring \n");
  clock_.advance(2s);  // 2024-01-02T00:00:01Z
  log.offer_stderr_line("BRELLIX_EARLY_LATE after the span ended");
  log.set_switch(static_cast<std::uint64_t>(1'704'153'600));  // on until 2024-01-02T00:00:00Z
  log.start(temp_.path() / "logs");
  log.offer_stderr_line("BRELLIX_IGNORED while off");
  log.set_switch(static_cast<std::uint64_t>(1'704'067'200 + 2 * 86'400));
  log.offer_stderr_line("OPENNAP_X not mirrored");
  log.offer_stderr_line("BRELLIX");  // too short
  log.offer_stderr_line("BRELLIX_BAD \xff byte");
  ASSERT_TRUE(log.stop(5s));
  EXPECT_EQ(read_file(temp_.path() / "logs" / "diagnostic-20240101.log"),
            "2024-01-01 23:59:59 BRELLIX_EARLY kept in the ring\n");
  EXPECT_EQ(read_file(temp_.path() / "logs" / "diagnostic-20240102.log"),
            "2024-01-02 00:00:01 BRELLIX_BAD \xEF\xBF\xBD byte\n");
  EXPECT_EQ(log.dropped_lines(), 0u);
}

TEST_F(DiagnosticLogTest, RingKeepsTheNewestAndFullQueueDrops) {
  DiagnosticLog log{WallClock(clock_)};
  for (int i = 0; i < 300; ++i) log.offer_stderr_line("BRELLIX_LINE " + std::to_string(i));
  EXPECT_EQ(log.dropped_lines(), 44u);
  log.set_switch(static_cast<std::uint64_t>(1'704'153'600));
  log.start(temp_.path());
  ASSERT_TRUE(log.stop(5s));
  const auto text = read_file(temp_.path() / "diagnostic-20240101.log");
  EXPECT_TRUE(text.starts_with("2024-01-01 23:59:59 BRELLIX_LINE 44\n"));
  EXPECT_TRUE(text.ends_with("BRELLIX_LINE 299\n"));
  log.offer_stderr_line("BRELLIX_AFTER_STOP");  // ignored
}

class OnlineRateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(temp_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = *database;
    auto c = persistence::open_main_database(database_);
    ASSERT_TRUE(c->execute_batch(
        "INSERT INTO users (id, username, username_key, username_key_version, password_hash, password_kind, level, "
        "enabled, created_at, updated_at, created_by) VALUES (x'00112233445566778899aabbccddeeff', 'bob', 'bob', 1, "
        "'h', 'normal', 1, 1, 0, 0, 't')"));
    change_.user_id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  }

  std::tuple<double, std::int64_t, std::int64_t> row() {
    auto c = persistence::open_main_database(database_);
    auto s = c->prepare("SELECT online_rate, rate_online, rate_updated_at FROM user_online_rates");
    EXPECT_TRUE(*s->step());
    return {*s->column_real(0), *s->column_int64(1), *s->column_int64(2)};
  }

  testing::TempDir temp_;
  persistence::MainDatabase database_;
  OnlineRateChange change_;
};

TEST_F(OnlineRateTest, TransitionsDecayAndCloseOut) {
  change_.online = true;
  change_.at = 1000;
  ASSERT_TRUE(record_online_transition(database_, change_, 1));
  EXPECT_EQ(row(), std::make_tuple(0.0, std::int64_t{1}, std::int64_t{1000}));
  change_.online = false;
  change_.at = 1000 + 86'400;  // a full time constant online
  ASSERT_TRUE(record_online_transition(database_, change_, 1));
  auto [rate, online, at] = row();
  EXPECT_NEAR(rate, 1 - std::exp(-1.0), 1e-12);
  EXPECT_EQ(online, 0);
  EXPECT_EQ(at, 1000 + 86'400);

  change_.online = true;
  change_.at = 500;  // earlier than the stored time: the rate is kept
  ASSERT_TRUE(record_online_transition(database_, change_, 1));
  EXPECT_NEAR(std::get<0>(row()), 1 - std::exp(-1.0), 1e-12);
  ASSERT_TRUE(close_out_online_rates(database_));
  EXPECT_EQ(std::get<1>(row()), 0);
  EXPECT_NEAR(std::get<0>(row()), 1 - std::exp(-1.0), 1e-12);

  auto c = persistence::open_main_database(database_);
  ASSERT_TRUE(delete_user_online_rate(*c, change_.user_id));
  EXPECT_EQ(*persistence::query_int64(*c, "SELECT COUNT(*) FROM user_online_rates"), 0);

  // An unknown user breaks the foreign key: an error, not a crash.
  change_.user_id[0] = 0x99;
  EXPECT_FALSE(record_online_transition(database_, change_, 1));
}

TEST_F(OnlineRateTest, RecorderStoresInOrderAndGoesOnAfterAFailure) {
  auto [sender, receiver] = make_online_rate_queue(1);  // room for two changes
  OnlineRateChange unknown = change_;
  unknown.user_id[0] = 0x99;  // no such user: the foreign key refuses it
  unknown.at = 900;
  change_.online = true;
  change_.at = 1000;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(offer_online_rate_change(sender, unknown));
  EXPECT_TRUE(offer_online_rate_change(sender, change_));
  EXPECT_FALSE(offer_online_rate_change(sender, change_));  // full: dropped, never waited for
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_ONLINE_RATE_DEGRADED error_id=queue-full\n");
  { auto gone = std::move(sender); }  // every producer gone: the recorder ends after the queue

  runtime::Scheduler scheduler;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(scheduler.block_on(run_online_rate_recorder(std::move(receiver), scheduler.blocking_pool(), database_, 1)));
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
      "BRELLIX_ONLINE_RATE_DEGRADED error_id=record error="));
  EXPECT_EQ(row(), std::make_tuple(0.0, std::int64_t{1}, std::int64_t{1000}));
}

TEST_F(OnlineRateTest, SqlFunctionGivesTheRateAtNowAndNullForAMissingRow) {
  auto c = persistence::open_main_database(database_);
  ASSERT_TRUE(c->execute_batch(
      "INSERT INTO user_online_rates VALUES (x'00112233445566778899aabbccddeeff', 0.5, 1, 1000)"));
  auto rate_at = [&](std::int64_t now) -> std::optional<double> {
    EXPECT_TRUE(register_online_rate_function(*c, now, 1));
    auto s = c->prepare(
        "SELECT brellix_online_rate(r.online_rate, r.rate_online, r.rate_updated_at) FROM users u "
        "LEFT JOIN user_online_rates r ON r.user_id = u.id");
    EXPECT_TRUE(*s->step());
    auto value = s->column_optional_real(0);
    return value ? *value : std::nullopt;
  };
  EXPECT_EQ(rate_at(1000), 0.5);  // not after the stored time: the stored rate
  EXPECT_EQ(rate_at(900), 0.5);
  EXPECT_NEAR(*rate_at(1000 + 86'400), 1 - 0.5 * std::exp(-1.0), 1e-12);

  ASSERT_TRUE(c->execute_batch("DELETE FROM user_online_rates"));
  EXPECT_EQ(rate_at(5000), std::nullopt);  // the LEFT JOIN gives NULLs
}

TEST_F(OnlineRateTest, TimeConstantSetting) {
  auto c = persistence::open_main_database(database_);
  EXPECT_EQ(read_online_rate_time_constant_days(*c), 7);
  struct Case {
    const char* json;
    double days;
    bool degraded;
  };
  const Case cases[] = {{R"({"timeConstantDays":3})", 3, false},
                        {R"({})", 7, false},
                        {R"({"timeConstantDays":0})", 7, true},
                        {R"({"timeConstantDays":"x"})", 7, true},
                        {R"(not json)", 7, true},
                        // null means not given; other keys are skipped with their values.
                        {R"({"timeConstantDays":null})", 7, false},
                        {R"({"other":[1,{"a":2}],"timeConstantDays":14})", 14, false},
                        {R"({"timeConstantDays":4294967295})", 4294967295.0, false},
                        {" {\"timeConstantDays\":5}\r\n", 5, false},
                        // The array form: one element, null allowed.
                        {R"([14])", 14, false},
                        {R"([null])", 7, false},
                        {R"([])", 7, true},
                        {R"([14,1])", 7, true},
                        // Only an unsigned 32-bit integer, and each key once.
                        {R"({"timeConstantDays":-1})", 7, true},
                        {R"({"timeConstantDays":1.5})", 7, true},
                        {R"({"timeConstantDays":14.0})", 7, true},
                        {R"({"timeConstantDays":1e1})", 7, true},
                        {R"({"timeConstantDays":4294967296})", 7, true},
                        {R"({"timeConstantDays":3,"timeConstantDays":4})", 7, true},
                        {R"({"other":1,"other":2})", 7, true},
                        {R"({"timeConstantDays":3} x)", 7, true},
                        {R"(14)", 7, true}};
  for (const auto& k : cases) {
    auto s = c->prepare(
        "INSERT OR REPLACE INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
        "('user_online_rate', 1, ?1, 'now', 'test')");
    ASSERT_TRUE(s->bind_text(1, k.json));
    ASSERT_TRUE(s->run());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_online_rate_time_constant_days(*c), k.days) << k.json;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              k.degraded ? "BRELLIX_ONLINE_RATE_SETTINGS_DEGRADED error_id=invalid-document\n" : "")
        << k.json;
  }
  EXPECT_EQ(online_rate_queue_capacity(1000), 2000u);
  EXPECT_EQ(online_rate_queue_capacity(0), 1u);
}

}  // namespace
}  // namespace brellix::observability
