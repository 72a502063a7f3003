// The operator console and the events socket of the built program: an
// operator's socket subscribed to the channel and the log, the console
// joining a channel over HTTP, a real OpenNap client speaking there (seen on
// the socket and on the console stream), the console speaking back, and a
// second client's login reaching the socket as a log message; a channel
// message reaching a socket whose browser never stops sending.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "server/admin/admin_http_support.h"
#include "server/admin/websocket_browser.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;
using admin::testing::Browser;
using admin::testing::StreamReader;

class ServeConsoleTest : public ServeFixture {
 protected:
  std::uint16_t admin_port_ = free_loopback_port();
  int server_ = 0;
  // Starts the server with its administration port and waits until both
  // ports take connections.
  void start_server() {
    prepare_data_root();
    if (HasFatalFailure()) return;
    log_ = logs_.path() / "serve.log";
    server_ = run({"serve", "--data-root", root_.string(), "--admin-bind",
                   "127.0.0.1:" + std::to_string(admin_port_)},
                  log_);
    ASSERT_GT(server_, 0);
    children_.push_back(server_);
    ASSERT_TRUE(wait_accepting()) << server_log();
    (void)brellix::testing::wait_until([this] { return connects(admin_port_); }, std::chrono::seconds(15),
                                       std::chrono::milliseconds(50));
  }
  std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n"; }
  admin::testing::Answer post(std::string_view path, std::string body) {
    return ask(admin_port_, "POST", path, origin() + "Content-Type: application/json\r\n", std::move(body));
  }
};

TEST_F(ServeConsoleTest, TheOperatorWatchesAndSpeaksAsTheConsoleUser) {
  start_server();
  if (HasFatalFailure()) return;

  Browser operator_socket(admin_port_);
  ASSERT_TRUE(operator_socket.open()) << operator_socket.error().message() << server_log();
  operator_socket.send(R"({"subscribe":["metrics","channel","log"]})");
  auto metrics = operator_socket.next_json();
  ASSERT_EQ(metrics["type"], "metrics") << metrics.dump() << server_log();
  EXPECT_TRUE(metrics["data"]["snapshot"].contains("counters")) << metrics.dump();
  auto snapshot = operator_socket.next_json();
  while (snapshot.is_object() && snapshot["type"] == "metrics") snapshot = operator_socket.next_json();
  ASSERT_EQ(snapshot["type"], "log_snapshot") << snapshot.dump() << server_log();
  StreamReader console_stream(admin_port_, "GET /api/v1/console/channel/stream HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                    std::to_string(admin_port_) + "\r\n\r\n");
  ASSERT_TRUE(console_stream.wait_for("text/event-stream")) << console_stream.seen();

  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  boss.send(400, "#lobby");
  ASSERT_TRUE(boss.read_type(405)) << server_log();

  auto joined = post("/api/v1/console/channel/join", R"({"channel":"#lobby"})");
  ASSERT_EQ(joined.status, 200u) << joined.body << server_log();
  EXPECT_EQ(joined.body, R"({"ok":true})");
  // The boss learns of the console's arrival.
  auto arrival = boss.read_type(406);
  ASSERT_TRUE(arrival) << server_log();
  ASSERT_TRUE(arrival->payload.starts_with("#lobby ")) << arrival->payload;
  const std::string console = arrival->payload.substr(7, arrival->payload.find(' ', 7) - 7);

  auto channels = ask(admin_port_, "GET", "/api/v1/console/channel/channels");
  EXPECT_EQ(channels.body, R"({"channels":["#lobby"]})");
  auto members = ask(admin_port_, "GET", "/api/v1/console/channel/members?channel=%23lobby");
  EXPECT_NE(members.body.find(R"("username":"boss")"), std::string::npos) << members.body;
  EXPECT_NE(members.body.find(R"("username":")" + console + "\""), std::string::npos) << members.body;

  // The client speaks: the socket and the console stream both show it.
  boss.send(402, "#lobby hello console");
  const std::string heard =
      R"({"channel":"#lobby","kind":"public","sender":"boss","text":"hello console"})";
  nlohmann::json message;
  for (int i = 0; i < 20; ++i) {
    message = operator_socket.next_json();
    if (!message.is_object() || (message["type"] == "channel_message" && message["data"]["kind"] == "public")) break;
    if (message["type"] == "metrics") continue;
  }
  EXPECT_EQ(message.dump(), nlohmann::json::parse(R"({"type":"channel_message","data":)" + heard + "}").dump())
      << server_log();
  EXPECT_TRUE(console_stream.wait_for("event: channel_message\nretry: 2000\ndata: " + heard + "\n\n"))
      << console_stream.seen();

  // The console speaks: the client hears it.
  auto spoken = post("/api/v1/console/channel/speak", R"({"channel":"#lobby","text":"hello boss"})");
  EXPECT_EQ(spoken.status, 200u);
  EXPECT_EQ(spoken.body, R"({"message":null,"ok":true})");
  auto said = boss.read_until([&console](const ClientFrame& frame) {
    return frame.type == 403 && frame.payload.find(console) != std::string::npos;
  });
  ASSERT_FALSE(said.empty()) << server_log();
  EXPECT_EQ(said.back().payload, "#lobby " + console + " hello boss") << describe(said);

  // A second client's login reaches the socket as a log message.
  // The Elite hears of the registration once the account is stored.
  ASSERT_TRUE(registered(boss, "wren wrenpass1"));
  ServeClient wren(port_);
  ASSERT_TRUE(logged_in(wren, "wren wrenpass1 6700 \"e2e-client 1.0\" 3"));
  bool logged = false;
  std::string seen;
  for (int i = 0; i < 30 && !logged; ++i) {
    auto next = operator_socket.next_json();
    if (!next.is_object()) break;
    seen += next.dump() + "\n";
    logged = next["type"] == "log" && next["data"]["messageKey"] == "login.accepted" && next["data"]["actor"] == "wren";
  }
  EXPECT_TRUE(logged) << seen << server_log();

  // The whois of the boss as the console sees it.
  auto whois = post("/api/v1/console/whois", R"({"target":"boss"})");
  EXPECT_EQ(whois.status, 200u) << whois.body;
  EXPECT_NE(whois.body.find(R"("online":true,"name":"boss")"), std::string::npos) << whois.body;

  // "Server" is no service of the private messages: a message to it meets
  // the not-online refusal, while a service name runs its verbs.
  auto to_server = post("/api/v1/console/im", R"({"target":"Server","text":"help"})");
  EXPECT_EQ(to_server.status, 409u) << to_server.body;
  EXPECT_NE(to_server.body.find(R"("error":"console_im_rejected")"), std::string::npos) << to_server.body;
  auto to_operserv = post("/api/v1/console/im", R"({"target":"OperServ","text":"help"})");
  EXPECT_EQ(to_operserv.status, 200u) << to_operserv.body;

  stop_server(server_);
}

// The browser floods its socket with commands that each answer one metrics
// message, so that a new command is always waiting when the socket looks
// for its next piece of work. A socket that looks at the browser before the
// channel every time would hold a channel message back for as long as the
// flood lasts; one that takes turns delivers it while thousands of
// commands still wait behind it.
TEST_F(ServeConsoleTest, AChannelMessageOvertakesABrowserThatNeverStopsSending) {
  start_server();
  if (HasFatalFailure()) return;

  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  boss.send(400, "#lobby");
  ASSERT_TRUE(boss.read_type(405)) << server_log();
  auto joined = post("/api/v1/console/channel/join", R"({"channel":"#lobby"})");
  ASSERT_EQ(joined.status, 200u) << joined.body << server_log();
  ASSERT_TRUE(boss.read_type(406)) << server_log();

  Browser operator_socket(admin_port_);
  ASSERT_TRUE(operator_socket.open()) << operator_socket.error().message() << server_log();
  // The metrics answer comes once the channel subscription is in place.
  operator_socket.send(R"({"subscribe":["channel","metrics"]})");
  ASSERT_EQ(operator_socket.next_json()["type"], "metrics") << server_log();

  const auto is_metrics = [](const std::string& text) { return text.starts_with(R"({"type":"metrics")"); };
  operator_socket.flood(R"({"subscribe":["metrics"]})");
  // Speak once the commands written are well ahead of the answers read.
  std::uint64_t answered = 0;
  const auto backlog_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  constexpr std::uint64_t kBacklog = 2000;
  while (operator_socket.flooded() < answered + kBacklog && std::chrono::steady_clock::now() < backlog_until) {
    auto next = operator_socket.next(std::chrono::milliseconds(100));
    if (next && is_metrics(*next)) ++answered;
  }
  ASSERT_GE(operator_socket.flooded(), answered + kBacklog)
      << operator_socket.flooded() << " commands written, " << answered << " answers read";

  boss.send(402, "#lobby heard over the flood");
  const auto spoken_at = std::chrono::steady_clock::now();
  // Ten seconds of flood, far more than the message needs on loopback.
  bool heard = false;
  std::string other;
  while (!heard && std::chrono::steady_clock::now() - spoken_at < std::chrono::seconds(10)) {
    auto next = operator_socket.next(std::chrono::milliseconds(100));
    if (!next) continue;
    if (is_metrics(*next)) {
      ++answered;
    } else {
      heard = next->find(R"("text":"heard over the flood")") != std::string::npos;
      if (!heard) other += next->substr(0, 200) + "\n";
    }
  }
  const auto waited = std::chrono::steady_clock::now() - spoken_at;
  const std::uint64_t waiting = operator_socket.flooded() - answered;
  operator_socket.stop_flooding();
  ASSERT_TRUE(heard) << "no channel message in 10 s of flood; " << answered << " answers read of "
                     << operator_socket.flooded() << " commands\n"
                     << other << server_log();
  // The flood was still on: commands written and not yet answered.
  EXPECT_GE(waiting, kBacklog / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

  stop_server(server_);
}

// A command may come as an array of the subscribe and the unsubscribe list;
// a missing second list is an empty one.
TEST_F(ServeConsoleTest, ACommandInArrayFormMayLeaveOutItsUnsubscribeList) {
  start_server();
  if (HasFatalFailure()) return;
  for (const std::string command : {R"([["log"]])", R"([["log"],[]])", R"([[],["metrics"]])"}) {
    Browser socket(admin_port_);
    ASSERT_TRUE(socket.open()) << socket.error().message() << server_log();
    socket.send(command);
    if (command == R"([[],["metrics"]])") {
      // Nothing subscribed: nothing is sent and the socket stays open.
      EXPECT_FALSE(socket.next(std::chrono::milliseconds(300))) << command;
      EXPECT_FALSE(socket.closed_by_server()) << command;
      continue;
    }
    auto snapshot = socket.next_json();
    EXPECT_EQ(snapshot["type"], "log_snapshot") << command << " " << snapshot.dump() << server_log();
  }
  stop_server(server_);
}

}  // namespace
}  // namespace brellix::testing
