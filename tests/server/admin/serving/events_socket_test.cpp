#include "admin/serving/events_socket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "admin/access/auth.h"
#include "admin/routes.h"
#include "admin/statistics/realtime.h"
#include "observability/operation_log.h"
#include "persistence/migrations.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/websocket_browser.h"
#include "settings/store/admin_access.h"
#include "support/password_hash.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using testing::Browser;

class EventsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(opened);
    database_ = std::move(*opened);
    observability::OperationLogConfig config;
    config.logs_dir = dir_.path() / "logs";
    config.run_dir = dir_.path() / "run";
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
  }
  void TearDown() override {
    served_.reset();
    log_->shutdown(5s);
  }

  struct Sources {
    bool log = true;
    bool metrics = true;
    bool channel = true;
  };
  void serve(Sources sources = Sources{true, true, true}, bool password = false) {
    auto router = std::make_shared<http::Router>();
    auto slot = handler_slot_;
    served_.emplace(router, [slot](http::Request request) { return (*slot)(std::move(request)); });
    auto values = served_->cells().access->read();
    values.password_configured = password;
    served_->cells().access->write(values);
    auth_ = new_admin_auth_state(database_, served_->scheduler().blocking_pool(), clock_, served_->cells());
    EventsSocketState state;
    if (sources.log) state.log = log_;
    state.settings = database_;
    if (sources.metrics) state.metrics = metrics_;
    if (sources.channel) state.channel = view_;
    state.shutdown = shutdown_.subscribe();
    state.blocking = &served_->scheduler().blocking_pool();
    state.clock = &clock_;
    http::Router families;
    register_events_socket_route(families, std::move(state));
    MainFunctionRoutes main;
    main.listeners_json = [] { return std::string("{}"); };
    main.wallop_json = [] { return std::string("{}"); };
    auto assembled = assemble_admin_routes(auth_, std::move(families), std::move(main));
    *router = *assembled.router;
    *handler_slot_ = assembled.handler;
  }
  std::uint16_t port() { return served_->port(); }
  void record(std::int64_t n) {
    observability::OperationEvent event{"test.event", observability::OperationCategory::Admin, std::nullopt, {}};
    event.with("n", n);
    ASSERT_EQ(log_->record(event), observability::OperationQueueResult::Queued);
  }
  // Publishes a snapshot of the KPI service; answers the metrics message a
  // subscriber gets for it.
  std::string publish(std::uint64_t sequence, std::string epoch = "run") {
    RealtimeSnapshot snapshot;
    snapshot.epoch = std::move(epoch);
    snapshot.sequence = sequence;
    metrics_->publish(snapshot);
    return R"({"type":"metrics","data":)" + write_realtime_snapshot_json(snapshot) + "}";
  }
  static std::string frame(std::uint16_t type, std::string_view payload) {
    std::string bytes{static_cast<char>(payload.size() & 0xFF), static_cast<char>(payload.size() >> 8),
                      static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)};
    return bytes + std::string(payload);
  }

  brellix::testing::TempDir dir_;
  persistence::MainDatabase database_;
  brellix::testing::ManualClock clock_;
  std::shared_ptr<observability::OperationLog> log_;
  std::shared_ptr<RealtimeKpiService> metrics_ = std::make_shared<RealtimeKpiService>(RealtimeKpiInputs{&clock_});
  std::shared_ptr<console_channel_view::ConsoleChannelView> view_ = console_channel_view::new_console_channel_view();
  runtime::WatchSender<bool> shutdown_ = runtime::make_watch(false).first;
  std::shared_ptr<AdminAuthState> auth_;
  std::shared_ptr<http::Handler> handler_slot_ = std::make_shared<http::Handler>();
  std::optional<testing::ServedHandler> served_;
};

TEST(EventsSocketMessagesTest, EnvelopesAndCommands) {
  EXPECT_EQ(events_envelope("log_snapshot", R"([{"a":1}])"), R"({"type":"log_snapshot","data":[{"a":1}]})");
  EXPECT_EQ(events_unavailable_message(EventsTopic::Metrics, "realtime_unavailable"),
            R"({"type":"unavailable","data":{"error":"realtime_unavailable","stream":"metrics"}})");
  EXPECT_EQ(log_item_message({OperationLogItem::Kind::Entry, "1:2", R"({"b":2})"}), R"({"type":"log","data":{"b":2}})");
  EXPECT_FALSE(log_item_message({}));

  struct Case {
    std::string text;
    std::optional<std::pair<std::vector<EventsTopic>, std::vector<EventsTopic>>> expected;
  };
  using T = EventsTopic;
  const Case cases[] = {
      {"{}", {{{}, {}}}},
      {R"({"subscribe":["metrics","log","channel","log"]})", {{{T::Metrics, T::Log, T::Channel, T::Log}, {}}}},
      {R"( {"unsubscribe":["log"],"subscribe":[]} )", {{{}, {T::Log}}}},
      {R"([["channel"],["metrics"]])", {{{T::Channel}, {T::Metrics}}}},
      {R"([["channel"]])", {{{T::Channel}, {}}}},  // a missing second list is empty
      {R"({"subscribe":["metrics"],"subscribe":[]})", std::nullopt},
      {R"({"subscribe":["everything"]})", std::nullopt},
      {R"({"topics":["log"]})", std::nullopt},
      {R"({"subscribe":"log"})", std::nullopt},
      {R"({"subscribe":[1]})", std::nullopt},
      {R"({"subscribe":["log"]} x)", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto command = parse_events_socket_command(c.text);
    ASSERT_EQ(command.has_value(), c.expected.has_value()) << c.text;
    if (command) {
      EXPECT_EQ(command->subscribe, c.expected->first) << c.text;
      EXPECT_EQ(command->unsubscribe, c.expected->second) << c.text;
    }
  }
}

TEST_F(EventsSocketTest, EachTopicDeliversItsMessages) {
  serve();
  const auto first = publish(1);
  Browser browser(port());
  ASSERT_TRUE(browser.open()) << browser.error().message();
  // An empty command changes nothing and sends nothing.
  browser.send("{}");
  browser.send(R"({"subscribe":["metrics","log","channel"]})");
  EXPECT_EQ(browser.next(), first);
  auto snapshot = browser.next_json();
  EXPECT_EQ(snapshot["type"], "log_snapshot");
  EXPECT_TRUE(snapshot["data"].is_array());
  EXPECT_EQ(metrics_->viewers(), 1u);

  const auto second = publish(2);
  EXPECT_EQ(browser.next(), second);
  record(7);
  auto entry = browser.next_json();
  EXPECT_EQ(entry["type"], "log");
  EXPECT_EQ(entry["data"]["n"], 7);
  view_->accept(registry::FramesItem{{protocol::SharedBytes::copy_of(frame(403, "#chat alice hi there"))}}, protocol::Encoding::Utf8);
  EXPECT_EQ(browser.next(),
            R"({"type":"channel_message","data":{"channel":"#chat","kind":"public","sender":"alice","text":"hi there"}})");

  // Unsubscribing ends the metrics view; unsubscribing and subscribing the
  // log again starts a new follower with a fresh snapshot.
  browser.send(R"({"unsubscribe":["metrics"]})");
  browser.send(R"({"unsubscribe":["log"],"subscribe":["log"]})");
  auto again = browser.next_json();
  EXPECT_EQ(again["type"], "log_snapshot");
  ASSERT_EQ(again["data"].size(), 1u);
  EXPECT_EQ(again["data"][0]["n"], 7);
  EXPECT_EQ(metrics_->viewers(), 0u);
  publish(3);
  EXPECT_FALSE(browser.next(300ms));
}

TEST_F(EventsSocketTest, AbsentSourcesAnswerUnavailableAndTheSocketStaysOpen) {
  serve(Sources{false, false, false});
  Browser browser(port());
  ASSERT_TRUE(browser.open());
  browser.send(R"({"subscribe":["metrics","log","channel"]})");
  EXPECT_EQ(browser.next(), R"({"type":"unavailable","data":{"error":"realtime_unavailable","stream":"metrics"}})");
  EXPECT_EQ(browser.next(), R"({"type":"unavailable","data":{"error":"observability_unavailable","stream":"log"}})");
  EXPECT_EQ(browser.next(),
            R"({"type":"unavailable","data":{"error":"console_channel_unavailable","stream":"channel"}})");
  browser.send(R"({"subscribe":["metrics"]})");
  EXPECT_EQ(browser.next(), R"({"type":"unavailable","data":{"error":"realtime_unavailable","stream":"metrics"}})");
}

TEST_F(EventsSocketTest, UnreadableLogSettingsAnswerLogOutputUnavailable) {
  serve();
  {
    auto connection = persistence::open_main_database(database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("UPDATE app_settings SET json_value = '5' WHERE section = 'log_output'"));
  }
  Browser browser(port());
  browser.send(R"({"subscribe":["log"]})");
  EXPECT_EQ(browser.next(), R"({"type":"unavailable","data":{"error":"log_output_unavailable","stream":"log"}})");
}

TEST_F(EventsSocketTest, BadMessagesCloseTheSocketWithTheirCodes) {
  serve();
  struct Case {
    std::string text;
    bool binary;
    std::uint16_t code;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"subscribe":["log"],"extra":1})", false, 1008, "invalid_request"},
      {R"({"subscribe":["log"],"subscribe":["log"]})", false, 1008, "invalid_request"},
      {R"({"subscribe":["logs"]})", false, 1008, "invalid_request"},
      {"not json", false, 1008, "invalid_request"},
      {R"({"subscribe":["log"]})", true, 1003, "text_only"},
  };
  for (const auto& c : cases) {
    Browser browser(port());
    ASSERT_TRUE(browser.open());
    browser.send(c.text, c.binary);
    ASSERT_TRUE(browser.wait_end()) << c.text;
    EXPECT_TRUE(browser.closed_by_server()) << c.text;
    EXPECT_EQ(browser.reason().code, c.code) << c.text;
    EXPECT_EQ(std::string(browser.reason().reason.c_str()), c.reason) << c.text;
  }
  // Without the upgrade the route is refused and no socket starts.
  EXPECT_EQ(testing::ask(port(), "GET", "/api/v1/events/ws").status, 400u);
}

TEST_F(EventsSocketTest, AMessageOverSixtyFourKibClosesWithThePolicyCode) {
  serve(Sources{true, false, true});
  // A valid command padded with blanks (which may follow it) to a size.
  const std::string command = R"({"subscribe":["metrics"]})";
  auto padded = [&command](std::size_t size) { return command + std::string(size - command.size(), ' '); };
  const std::string unavailable =
      R"({"type":"unavailable","data":{"error":"realtime_unavailable","stream":"metrics"}})";
  Browser fits(port());
  ASSERT_TRUE(fits.open());
  fits.send(padded(64 * 1024));
  EXPECT_EQ(fits.next(), unavailable);
  for (const std::size_t size : {std::size_t{64 * 1024 + 1}, std::size_t{8 * 1024 * 1024}}) {
    Browser browser(port());
    ASSERT_TRUE(browser.open());
    browser.send(padded(size));
    ASSERT_TRUE(browser.wait_end()) << size;
    EXPECT_TRUE(browser.closed_by_server()) << size;
    EXPECT_EQ(browser.reason().code, 1008) << size;
    EXPECT_EQ(std::string(browser.reason().reason.c_str()), "invalid_request") << size;
  }
  // The socket that stayed within the limit is still served.
  fits.send(command);
  EXPECT_EQ(fits.next(), unavailable);
}

TEST_F(EventsSocketTest, PingsKeepAnsweringBrowsersAndSilentOnesAreDropped) {
  serve();
  Browser answering(port());
  Browser silent(port());
  ASSERT_TRUE(answering.open() && silent.open());
  ASSERT_TRUE(clock_.wait_for_timers(2, 5s));
  for (int tick = 1; tick <= 4; ++tick) {
    clock_.advance(15s);
    // The answering browser reads (and so answers the ping with a pong).
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (answering.pings() < tick && std::chrono::steady_clock::now() < until) (void)answering.next(20ms);
    EXPECT_EQ(answering.pings(), tick);
    ASSERT_TRUE(clock_.wait_for_timers(tick < 3 ? 2 : 1, 5s)) << tick;
  }
  // The silent one never read, so never answered: gone after 45 s, without a close frame.
  EXPECT_TRUE(silent.wait_end());
  EXPECT_FALSE(silent.closed_by_server());
  EXPECT_FALSE(answering.next(200ms));
  answering.send(R"({"subscribe":["channel","log"]})");
  ASSERT_TRUE(answering.next());
  view_->accept(registry::FramesItem{{protocol::SharedBytes::copy_of(frame(404, "alive"))}}, protocol::Encoding::Utf8);
  EXPECT_EQ(answering.next(), R"({"type":"channel_message","data":{"channel":"","kind":"notice","sender":"","text":"alive"}})");
}

TEST_F(EventsSocketTest, ShutdownClosesWithServerStopping) {
  serve();
  Browser browser(port());
  ASSERT_TRUE(browser.open());
  browser.send(R"({"subscribe":["channel"]})");
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  shutdown_.send(true);
  ASSERT_TRUE(browser.wait_end());
  EXPECT_TRUE(browser.closed_by_server());
  EXPECT_EQ(browser.reason().code, 1001);
  EXPECT_EQ(std::string(browser.reason().reason.c_str()), "server_stopping");
}

// Logs "root" in and answers the session cookie and the CSRF token.
std::pair<std::string, std::string> log_in(std::uint16_t port, persistence::MainDatabase& database) {
  auto hash = support::hash_password("right-pass");
  EXPECT_TRUE(hash);
  EXPECT_TRUE(settings::replace_admin_credentials(database, {true, settings::AdminExposure::Loopback},
                                                  settings::StoredAdminCredential{"root", *hash}, "test"));
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  auto logged = testing::ask(port, "POST", "/api/v1/auth/login", origin + "Content-Type: application/json\r\n",
                             R"({"username":"root","password":"right-pass"})");
  EXPECT_EQ(logged.status, 200u);
  const auto set_cookie = logged.header("Set-Cookie").value_or("");
  const auto csrf = logged.body.find("\"csrfToken\":\"");
  return {set_cookie.substr(0, set_cookie.find(';')), csrf == std::string::npos ? "" : logged.body.substr(csrf + 13, 64)};
}

TEST_F(EventsSocketTest, ACredentialCheckThatCannotBeAnsweredKeepsTheBatchForTheNextSend) {
  serve(Sources{true, true, true}, true);
  const auto [cookie, csrf] = log_in(port(), database_);
  Browser browser(port(), cookie);
  ASSERT_TRUE(browser.open()) << browser.error().message();
  browser.send(R"({"subscribe":["channel","log"]})");
  ASSERT_TRUE(browser.next());
  // The credential store cannot be read: the re-check due now is unavailable.
  auto exec = [this](std::string_view sql) {
    auto connection = persistence::open_main_database(database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(sql));
  };
  exec("ALTER TABLE app_settings RENAME TO app_settings_away");
  clock_.advance(3s);
  view_->accept(registry::FramesItem{{protocol::SharedBytes::copy_of(frame(404, "kept"))}}, protocol::Encoding::Utf8);
  EXPECT_FALSE(browser.next(300ms));
  exec("ALTER TABLE app_settings_away RENAME TO app_settings");
  // The next send (the keep-alive's) carries the kept message: nothing was lost, nothing closed.
  clock_.advance(12s);
  EXPECT_EQ(browser.next(), R"({"type":"channel_message","data":{"channel":"","kind":"notice","sender":"","text":"kept"}})");
  EXPECT_EQ(browser.pings(), 0);  // read by the next call
  view_->accept(registry::FramesItem{{protocol::SharedBytes::copy_of(frame(404, "after"))}}, protocol::Encoding::Utf8);
  EXPECT_TRUE(browser.next());
  // The tick and the new message may be ready in the same turn, and no
  // source is preferred: the ping may follow the message.
  (void)browser.next(300ms);
  EXPECT_GE(browser.pings(), 1);
}

TEST_F(EventsSocketTest, ALoggedOutAdministratorsSocketClosesAtTheNextSend) {
  serve(Sources{true, true, true}, true);
  const auto [cookie, csrf] = log_in(port(), database_);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";

  EXPECT_FALSE(Browser(port()).open());  // no session, no socket
  Browser browser(port(), cookie);
  ASSERT_TRUE(browser.open()) << browser.error().message();
  // The log's snapshot tells that the channel subscription (before it) is in place.
  browser.send(R"({"subscribe":["channel","log"]})");
  ASSERT_TRUE(browser.next());
  view_->accept(registry::FramesItem{{protocol::SharedBytes::copy_of(frame(404, "still here"))}}, protocol::Encoding::Utf8);
  ASSERT_TRUE(browser.next());

  EXPECT_EQ(testing::ask(port(), "POST", "/api/v1/auth/logout",
                         "Cookie: " + cookie + "\r\n" + origin + "x-brellix-csrf: " + csrf + "\r\n")
                .status,
            204u);
  // Idle but for the keep-alive: the ping's batch finds the lease gone.
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(15s);
  ASSERT_TRUE(browser.wait_end());
  EXPECT_TRUE(browser.closed_by_server());
  EXPECT_EQ(browser.reason().code, 1008);
  EXPECT_EQ(std::string(browser.reason().reason.c_str()), "admin_authentication_required");
}

// The access is checked before each message, not once for what is queued:
// two snapshots are queued at once, the first is still on its way to a
// browser that does not read when the administrator logs out, and the second
// is never sent.
TEST_F(EventsSocketTest, ALogoutBetweenTwoQueuedMessagesStopsTheSecond) {
  serve(Sources{true, true, true}, true);
  const auto [cookie, csrf] = log_in(port(), database_);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";
  Browser browser(port(), cookie);
  ASSERT_TRUE(browser.open()) << browser.error().message();
  // Larger than what the loopback buffers take from a reader that waits.
  const auto snapshot = publish(1, std::string(12u << 20, 'x'));
  browser.send(R"({"subscribe":["metrics","metrics"]})");
  ASSERT_TRUE(browser.bytes_arrive(10s));
  EXPECT_EQ(testing::ask(port(), "POST", "/api/v1/auth/logout",
                         "Cookie: " + cookie + "\r\n" + origin + "x-brellix-csrf: " + csrf + "\r\n")
                .status,
            204u);
  auto first = browser.next(30s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first == snapshot) << first->substr(0, 80);
  EXPECT_FALSE(browser.next(30s));
  EXPECT_TRUE(browser.closed_by_server());
  EXPECT_EQ(browser.reason().code, 1008);
  EXPECT_EQ(std::string(browser.reason().reason.c_str()), "admin_authentication_required");
}

}  // namespace
}  // namespace brellix::admin
