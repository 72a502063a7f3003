// The realtime figures of the built program: five clients log in (the
// Elite registers the other four; one shares a file), then the realtime metrics stream is read until the
// activity minute has closed; every figure that traffic, logins, shares and
// settings feed must show it.
#include <gtest/gtest.h>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "server/admin/admin_http_support.h"
#include "server/entry/serve_fixture.h"

namespace brellix::testing {
namespace {

using admin::testing::StreamReader;

class ServeRealtimeFiguresTest : public ServeFixture {
 protected:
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

  // The logins' minute closes a minute after the start; the minute record
  // of the sampler gives the activity series their first points.
  nlohmann::json snapshot;
  // The rates the dashboard shows move with the traffic while it lasts.
  double receive_rate = 0;
  double transmit_rate = 0;
  auto fed = [&snapshot] {
    const auto& counters = snapshot["counters"];
    return counters["loginsLastMinute"] == 5 && counters["committedBytes"] == 4000000 &&
           counters["committedFiles"] == 1 && snapshot.contains("activity");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (std::chrono::steady_clock::now() < deadline) {
    (void)stream.wait_for("\n\n\n", std::chrono::seconds(2));
    auto frame = last_frame(stream.seen());
    if (frame.is_object()) snapshot = frame["snapshot"];
    if (snapshot.is_object() && snapshot["receiveBytesPerSecond"].is_number()) {
      receive_rate = std::max(receive_rate, snapshot["receiveBytesPerSecond"].get<double>());
      transmit_rate = std::max(transmit_rate, snapshot["transmitBytesPerSecond"].get<double>());
    }
    if (snapshot.is_object() && fed()) break;
  }
  ASSERT_TRUE(snapshot.is_object()) << stream.seen() << server_log();
  const auto& counters = snapshot["counters"];
  EXPECT_EQ(counters["loginsSinceStart"], 5) << snapshot.dump();
  EXPECT_EQ(counters["loginsLastDay"], 5) << snapshot.dump();
  EXPECT_EQ(counters["loginsLastMinute"], 5) << snapshot.dump();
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
