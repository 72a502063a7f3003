#include "texts/motd.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/cp932.h"
#include "observability/version.h"

namespace brellix::texts {
namespace {

MotdContext sample_context() {
  MotdContext c;
  c.user = "alice";
  c.server = "Brellix Hub";
  c.level = "Moderator";
  c.levelnum = 2;
  c.client = "WinMX 3.31";
  c.speed = 4;
  c.share_limits = {"10", "500", "9000"};
  c.console = "Console";
  c.connections = 1234;
  c.transfers = 1234567;
  c.searches = 999;
  c.memory = 52428800;
  return c;
}

TEST(MotdTest, EveryVariableExpands) {
  MotdContext c = sample_context();
  c.statistics = MotdStatistics{.users_local = 4,
                                .files_local = 1234567,
                                .bytes_local = 10ull << 30,
                                .users = 8,
                                .files = 2000000,
                                .bytes = 3221225472ull,
                                .maxusers = 300,
                                .maxusers_total = 900,
                                .servers = 2};
  struct Case {
    std::string_view name;
    std::string value;
  };
  const Case kCases[] = {
      {"user", "alice"},
      {"server", "Brellix Hub"},
      {"level", "Moderator"},
      {"levelnum", "2"},
      {"client", "WinMX 3.31"},
      {"speed", "56K"},
      {"minshare", "10"},
      {"maxshare", "9000"},
      {"minsharesize", "500 MB"},
      {"maxusers", "300"},
      {"maxusers_total", "900"},
      {"version", observability::format_server_version_id()},
      {"build", "6"},
      {"console", "Console"},
      {"users", "8"},
      {"users_local", "4"},
      {"files", "2000000"},
      {"files_local", "1234567"},
      {"files_ex", "2.000.000"},
      {"files_local_ex", "1.234.567"},
      {"gb", "3"},
      {"gb_ex", "3"},
      {"gb_local", "10"},
      {"gb_local_ex", "10"},
      {"servers", "2"},
      {"connections", "1234"},
      {"memory", "52428800"},
      {"memory_ex", "52.428.800"},
      {"avgfiles", "250.000"},
      {"avggig", "0"},
      {"avgfiles_local", "308.641"},
      {"avggig_local", "2"},
      {"transfers", "1.234.567"},
      {"searches", "999"},
  };
  EXPECT_EQ(std::size(kCases), 34u);
  for (const auto& c2 : kCases) {
    EXPECT_EQ(expand_motd_line(c, "[$" + std::string(c2.name) + "$]"), "[" + c2.value + "]")
        << c2.name;
  }
}

TEST(MotdTest, UnknownNamesAndStrayDollarsStayAsWritten) {
  MotdContext c = sample_context();
  struct Case {
    std::string_view line;
    std::string_view expanded;
  };
  constexpr Case kCases[] = {
      {"$USER$", "$USER$"},
      {"hi $user$!", "hi alice!"},
      {"cost: 5$", "cost: 5$"},
      {"$$", "$$"},
      {"$x$user$", "$xalice"},
      {"$user$$user$", "alicealice"},
      {"no variables", "no variables"},
      {"", ""},
  };
  for (const auto& k : kCases) EXPECT_EQ(expand_motd_line(c, k.line), k.expanded) << k.line;
}

TEST(MotdTest, FiguresWithoutStatisticsAndEdgeValues) {
  MotdContext c = sample_context();
  EXPECT_EQ(expand_motd_line(c, "$users$ $avgfiles$ $gb$"), "0 0 0");
  c.statistics = MotdStatistics{.bytes = 1073741823};
  EXPECT_EQ(expand_motd_line(c, "$gb$"), "0");
  for (std::uint8_t speed : {0, 11, 255}) {
    c.speed = speed;
    EXPECT_EQ(expand_motd_line(c, "$speed$"), "Unknown");
  }
  c.speed = 10;
  EXPECT_EQ(expand_motd_line(c, "$speed$"), "T3");
  EXPECT_TRUE(motd_uses_statistics("a $gb_ex$ b"));
  EXPECT_FALSE(motd_uses_statistics("$user$ on $server$ $gb"));
}

TEST(MotdTest, LinesBecomeFramesAndCommentsAreDropped) {
  const MotdContext c = sample_context();
  const auto frames = build_motd_lines("Hello $user$\r\n; hidden\n\n ;shown\n$minshare$;x\nlast\n",
                                       c, protocol::Encoding::Utf8, 2048, "user=alice ip=1.2.3.4");
  std::vector<std::string> payloads;
  for (const auto& f : frames) {
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(f[2] | (f[3] << 8), 621);
    payloads.emplace_back(f.view().substr(4));
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"Hello alice", "", " ;shown", "10;x", "last"}));
  EXPECT_TRUE(build_motd_lines("", c, protocol::Encoding::Utf8, 2048, "x").empty());
  // A variable that expands to a leading ";" makes a comment too.
  MotdContext semi = c;
  semi.user = ";alice";
  EXPECT_TRUE(build_motd_lines("$user$", semi, protocol::Encoding::Utf8, 2048, "x").empty());
}

TEST(MotdTest, LinesThatCannotBeFramedAreLoggedByNumber) {
  const MotdContext c = sample_context();
  ::testing::internal::CaptureStderr();
  const auto frames =
      build_motd_lines(";c\ncaf\xC3\xA9\nok\n0123456789", c, protocol::Encoding::Cp932, 5, "user=alice");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].view().substr(4), "ok");
  EXPECT_NE(err.find("BRELLIX_MOTD_LINE_DROPPED user=alice line=2 error=text contains a "
                     "character that CP932 cannot represent"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("BRELLIX_MOTD_LINE_DROPPED user=alice line=4 error=payload length 10 "
                     "exceeds configured maximum 5"),
            std::string::npos)
      << err;
}

TEST(MotdTest, FramesAreCp932ForCp932Sessions) {
  const auto frame = build_motd_frame("ようこそ", protocol::Encoding::Cp932, 100);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->view().substr(4), encoding::encode_cp932("ようこそ").value());
  const auto raw = build_motd_frame("ようこそ", protocol::Encoding::Utf8, 100);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->view().substr(4), "ようこそ");
}

}  // namespace
}  // namespace brellix::texts
