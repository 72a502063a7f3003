// The realtime figures of the built program: five clients log in (the
// Elite registers the other four; one shares a file, another searches,
// browses and downloads it), then the realtime metrics stream is read until
// the activity minute has closed; every figure that traffic, logins, shares,
// searches, transfers and settings feed must show it. The server's minute is
// shortened for the test (the test knob); its normal length is checked on the
// manual clock with the activity tick and the sampler.
#include <gtest/gtest.h>
#include <algorithm>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "server/admin/admin_http_support.h"
#include "testkit/sanitizer.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using admin::testing::StreamReader;

// The minute of the server under test. The logins (nine password hashes),
// the search, the browse and the transfer must all fall into the first
// minute for the "LastMinute" figures to count them all: from the server's
// spawn to the transfer's answer they take under half a second on an idle
// machine and under a second with four copies of the test held to two
// loaded cores, so five seconds leave them five times that. A sanitizer
// build stretches the minute with its slowdown, to at most the 20 s that
// have held there.
constexpr std::chrono::seconds kMinute{std::min(5 * kSanitizerSlowdown, 20)};

// How long the figures may take to show the closed minute: the logins'
// minute closes at most a minute after the start, the sampler's first
// minute record at most a minute after its own start, and a snapshot
// follows within its slowest cadence (10 s).
constexpr auto kClosedMinuteBound = 2 * kMinute + std::chrono::seconds(10) + kDefaultWaitBound;

class ServeRealtimeFiguresTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ::setenv("BRELLIX_TEST_MINUTE_SECONDS", std::to_string(kMinute.count()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BRELLIX_TEST_MINUTE_SECONDS");
    ServeFixture::TearDown();
  }
  std::uint16_t admin_port_ = free_loopback_port();
};

// The last complete frame of a Server-Sent Events text, or null.
nlohmann::json last_frame(const std::string& text) {
  nlohmann::json frame;
  std::size_t at = 0;
  while ((at = text.find("data: ", at)) != std::string::npos) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    auto parsed = nlohmann::json::parse(text.substr(at + 6, end - at - 6), nullptr, false);
    if (!parsed.is_discarded()) frame = std::move(parsed);
    at = end;
  }
  return frame;
}

TEST_F(ServeRealtimeFiguresTest, LoginsTrafficSharesAndSettingsReachTheRealtimeDocument) {
  prepare_data_root([](settings::OpenNapSettings& settings) { settings.max_sessions = 321; });
  if (HasFatalFailure()) return;
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // Viewing from the start: the sampler runs at its fast cadence.
  StreamReader stream(admin_port_, "GET /api/v1/realtime/metrics HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(admin_port_) + "\r\n\r\n");
  ASSERT_TRUE(stream.wait_for("text/event-stream")) << stream.seen() << server_log();

  std::vector<std::unique_ptr<ServeClient>> clients;
  clients.push_back(std::make_unique<ServeClient>(port_));
  ASSERT_TRUE(logged_in(*clients.back(), "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  for (const std::string nick : {"wren", "moss", "fern", "rook"}) {
    ASSERT_TRUE(registered(*clients.front(), nick + " " + nick + "pass1"));
    clients.push_back(std::make_unique<ServeClient>(port_));
    ASSERT_TRUE(logged_in(*clients.back(), nick + " " + nick + "pass1 6700 \"e2e-client 1.0\" 3"));
  }
  clients[1]->send(100, R"("C:\music\dawn.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  // One search, one browse and one transfer the uploader accepts, all
  // within the first minute.
  auto& wren = *clients[1];
  auto& moss = *clients[2];
  moss.send(200, R"(FILENAME CONTAINS "dawn" MAX_RESULTS 10)");
  ASSERT_TRUE(moss.read_type(202)) << server_log();
  moss.send(211, "wren");
  ASSERT_TRUE(moss.read_type(213)) << server_log();
  moss.send(203, R"(wren "C:\music\dawn.mp3")");
  ASSERT_TRUE(wren.read_type(607)) << server_log();
  wren.send(608, R"(moss "C:\music\dawn.mp3")");
  ASSERT_TRUE(moss.read_type(204)) << server_log();

  // The logins' minute closes a minute after the start; the minute record
  // of the sampler gives the activity series their first points.
  nlohmann::json snapshot;
  // The rates the dashboard shows move with the traffic while it lasts.
  double receive_rate = 0;
  double transmit_rate = 0;
  auto fed = [&] {
    // Takes in what the stream has sent meanwhile (no event holds a blank
    // line pair, so this only reads).
    (void)stream.wait_for("\n\n\n", kPollInterval);
    auto frame = last_frame(stream.seen());
    if (frame.is_object()) snapshot = frame["snapshot"];
    if (!snapshot.is_object()) return false;
    if (snapshot["receiveBytesPerSecond"].is_number()) {
      receive_rate = std::max(receive_rate, snapshot["receiveBytesPerSecond"].get<double>());
      transmit_rate = std::max(transmit_rate, snapshot["transmitBytesPerSecond"].get<double>());
    }
    const auto& counters = snapshot["counters"];
    return counters["loginsLastMinute"] == 5 && counters["committedBytes"] == 4000000 &&
           counters["committedFiles"] == 1 && counters["searchesLastMinute"] == 1 && snapshot.contains("activity");
  };
  // A timeout is reported by the checks below, on the last snapshot seen.
  (void)wait_until(fed, kClosedMinuteBound);
  ASSERT_TRUE(snapshot.is_object()) << stream.seen() << server_log();
  EXPECT_NE(server_log().find("minute_s=" + std::to_string(kMinute.count())), std::string::npos) << server_log();
  const auto& counters = snapshot["counters"];
  EXPECT_EQ(counters["loginsSinceStart"], 5) << snapshot.dump();
  EXPECT_EQ(counters["loginsLastDay"], 5) << snapshot.dump();
  EXPECT_EQ(counters["loginsLastMinute"], 5) << snapshot.dump();
  for (const auto* figure : {"searchesSinceStart", "searchesLastMinute", "searchesLastDay", "browsesLastMinute",
                             "browsesLastDay", "transfersSinceStart", "transfersLastMinute", "transfersLastDay"}) {
    EXPECT_EQ(counters[figure], 1) << figure << "\n" << snapshot.dump();
  }
  EXPECT_EQ(counters["onlineUsersPeak"], 6) << snapshot.dump();
  EXPECT_EQ(counters["committedFilesPeak"], 1) << snapshot.dump();
  // The figures show a closed minute, so the server has run one.
  EXPECT_GE(counters["uptimeSeconds"].get<std::uint64_t>(), static_cast<std::uint64_t>(kMinute.count())) << snapshot.dump();
  EXPECT_EQ(counters["connectedLinks"], 0) << snapshot.dump();
  // The five clients and the operator console.
  EXPECT_EQ(counters["onlineUsers"], 6) << snapshot.dump();
  EXPECT_EQ(counters["userCapacity"], 321) << snapshot.dump();
  EXPECT_EQ(counters["committedFiles"], 1) << snapshot.dump();
  EXPECT_EQ(counters["committedBytes"], 4000000) << snapshot.dump();
  // Five logins and a share are bytes in; five greetings are bytes out.
  EXPECT_GT(counters["receivedBytesSinceStart"].get<std::uint64_t>(), 100u) << snapshot.dump();
  EXPECT_GT(counters["receivedBytesLastMinute"].get<std::uint64_t>(), 100u) << snapshot.dump();
  EXPECT_GT(counters["transmittedBytesSinceStart"].get<std::uint64_t>(), 100u) << snapshot.dump();
  EXPECT_GT(counters["transmittedBytesLastMinute"].get<std::uint64_t>(), 100u) << snapshot.dump();
  EXPECT_GT(receive_rate, 0) << stream.seen();
  EXPECT_GT(transmit_rate, 0) << stream.seen();

  ASSERT_TRUE(snapshot["onlineUserLevelNames"].is_array()) << snapshot.dump();
  ASSERT_EQ(snapshot["onlineUserLevelNames"].size(), 6u) << snapshot.dump();
  for (const auto& name : snapshot["onlineUserLevelNames"]) {
    EXPECT_TRUE(name.is_string() && !name.get<std::string>().empty()) << snapshot.dump();
  }
  // The four the Elite registered at level 1, the Elite, the console.
  EXPECT_EQ(snapshot["onlineUsersByLevel"], nlohmann::json::parse("[0,4,0,0,1,1]")) << snapshot.dump();

  ASSERT_TRUE(snapshot["activity"].is_array()) << snapshot.dump();
  std::vector<std::string> ids;
  for (const auto& series : snapshot["activity"]) {
    ids.push_back(series["id"]);
    EXPECT_EQ(series["expectedCadenceSeconds"], 60) << snapshot.dump();
    EXPECT_FALSE(series["points"].empty()) << snapshot.dump();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"searches", "transfers", "browses"})) << snapshot.dump();
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
