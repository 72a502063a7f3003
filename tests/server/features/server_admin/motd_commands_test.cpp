#include "features/server_admin/motd_commands.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>

#include "features/server_admin/statistics_sources.h"
#include "server/features/messaging/messages_fixture.h"
#include "server/shares/share_test_support.h"
#include "settings/store/settings_control.h"

namespace brellix::features {
namespace {

using message_testing::DatabaseFrame;
using Frames = std::vector<DatabaseFrame>;

constexpr std::uint64_t kMotdOff = 0x1000000;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The statistics over a real share store holding three local files of
// 3.5 GiB between them; the linked servers report 1,234,564 more files.
class MotdCommandsTest : public message_testing::MessagesTest {
 protected:
  void SetUp() override {
    message_testing::MessagesTest::SetUp();
    shares::test::seed(shares_.store, shares::test::identity(1), "carol",
                       {shares::test::add("a.mp3", 2 * kGiB), shares::test::add("b.mp3", kGiB),
                        shares::test::add("c.mp3", kGiB / 2)});
    StatisticsSourceParts parts;
    parts.store = shares_.store;
    parts.pool = &scheduler_.blocking_pool();
    parts.peaks = peaks_;
    parts.linked_totals = [reads = linked_reads_] {
      ++*reads;
      return std::optional<LinkedShareTotals>(LinkedShareTotals{0, 1'234'564, 0, 0});
    };
    parts.linked_servers = [] { return std::optional<std::uint64_t>(2); };
    parts.max_users = [] { return std::optional<std::uint64_t>(500); };
    sources_.emplace(std::move(parts));
  }

  void set_motd(std::string text, std::string display_name = {}) {
    settings::OpenNapSessionSettings session;
    session.revision = ++revision_;
    session.motd = std::move(text);
    session.display_name = std::move(display_name);
    ASSERT_TRUE(settings_->offer_session_settings(std::move(session)));
  }
  Frames reply_to(const message_testing::DatabaseTerminal& terminal, std::optional<features::CommandRuntime> with = {}) {
    auto snapshot = registry_->snapshot_session(terminal.key);
    EXPECT_TRUE(snapshot && *snapshot);
    return message_testing::split_database_frames(
        run(build_motd_reply(with ? *with : runtime(), **snapshot, "user=alice ip=192.0.2.1", &*sources_)));
  }
  // The text lines after the two identity lines.
  Frames text_lines(const Frames& frames) {
    EXPECT_GE(frames.size(), 2u);
    if (frames.size() < 2) return {};
    EXPECT_EQ(frames[0].payload.rfind("version: ", 0), 0u);
    EXPECT_EQ(frames[1], (DatabaseFrame{621, "server: srv [alias]"}));
    return Frames(frames.begin() + 2, frames.end());
  }

  shares::test::TempShareStore shares_;
  std::shared_ptr<StatisticsPeaks> peaks_ = std::make_shared<StatisticsPeaks>();
  // Reads of the linked totals, which are summed with every read of the
  // local share totals.
  std::shared_ptr<int> linked_reads_ = std::make_shared<int>(0);
  std::optional<ServerStatisticsSources> sources_;
  std::uint64_t revision_ = 0;
};

TEST_F(MotdCommandsTest, StatisticsAreGatheredOnlyWhenTheTextNamesThem) {
  auto alice = log_in("alice", registry::kLevelUser);
  set_motd("Welcome $user$\n;hidden comment\nbye");
  EXPECT_EQ(text_lines(reply_to(alice)), (Frames{{621, "Welcome alice"}, {621, "bye"}}));
  EXPECT_EQ(*linked_reads_, 0);

  set_motd("$users_local$ users, $files_ex$ files, $gb$ GB on $servers$ servers, limit $maxusers$");
  EXPECT_EQ(text_lines(reply_to(alice)),
            (Frames{{621, "1 users, 1.234.567 files, 3 GB on 2 servers, limit 500"}}));
  EXPECT_EQ(*linked_reads_, 1);
  EXPECT_EQ(peaks_->files.load(), 1'234'567u);
}

// $server$ is the display name the operator set; without one, the name the
// server acts under.
TEST_F(MotdCommandsTest, TheServerVariableIsTheDisplayName) {
  auto alice = log_in("alice", registry::kLevelUser);
  struct Case {
    std::string display_name;
    std::string expected;
  };
  for (const Case& c : {Case{"", "on srv"}, Case{"Shown_Name", "on Shown_Name"}}) {
    set_motd("on $server$", c.display_name);
    EXPECT_EQ(text_lines(reply_to(alice)), (Frames{{621, c.expected}})) << c.display_name;
  }
}

TEST_F(MotdCommandsTest, NoReplyForMotdOffAndForABadServerName) {
  auto quiet = log_in("quiet", registry::kLevelUser, kMotdOff);
  set_motd("hello");
  EXPECT_EQ(reply_to(quiet), Frames{});

  auto alice = log_in("alice", registry::kLevelUser);
  auto broken = runtime();
  broken.server_name = "srv\nx";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reply_to(alice, broken), Frames{});
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("BRELLIX_MOTD_DEGRADED user=alice ip=192.0.2.1 error_id=version-server error=", 0), 0u)
      << line;

  // Without a text only the identity lines go out.
  set_motd("");
  EXPECT_EQ(text_lines(reply_to(alice)), Frames{});
}

TEST_F(MotdCommandsTest, FiguresFromTheirSources) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<ShareTotals> local;
    std::optional<LinkedShareTotals> linked;
    std::optional<std::uint64_t> limit;
    ServerStatistics expected;
  };
  const Case cases[] = {
      {"nothing readable", std::nullopt, std::nullopt, std::nullopt, {3, 0, 0, 3, 0, 0, kMax, kMax, 0}},
      {"linked figures added", ShareTotals{10, 100}, LinkedShareTotals{2, 5, 7, 50}, 20,
       {3, 10, 100, 5, 15, 150, 20, 27, 0}},
      {"negative sums read 0", ShareTotals{10, 100}, LinkedShareTotals{-9, -20, -1, -500}, 20,
       {3, 10, 100, 0, 0, 0, 20, 20, 0}},
      {"saturating limit", std::nullopt, LinkedShareTotals{0, 0, 5, 0}, kMax - 1, {3, 0, 0, 3, 0, 0, kMax - 1, kMax, 0}},
  };
  for (const auto& c : cases) {
    auto s = gather_server_statistics_from(3, c.local, c.linked, c.limit, std::nullopt);
    const auto& e = c.expected;
    EXPECT_EQ(std::tie(s.users_local, s.files_local, s.bytes_local, s.users, s.files, s.bytes, s.maxusers,
                       s.maxusers_total, s.servers),
              std::tie(e.users_local, e.files_local, e.bytes_local, e.users, e.files, e.bytes, e.maxusers,
                       e.maxusers_total, e.servers))
        << c.name;
  }
}

TEST_F(MotdCommandsTest, AveragesWithNobodyOnlineAreZero) {
  auto stats = gather_server_statistics_from(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  texts::MotdContext context;
  context.statistics = stats;
  EXPECT_EQ(texts::expand_motd_line(context, "$avgfiles$ $avggig$ $maxusers$"), "0 0 18446744073709551615");
}

}  // namespace
}  // namespace brellix::features
