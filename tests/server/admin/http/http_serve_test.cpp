#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include "admin/http/router.h"
#include "admin/http/server.h"
#include "server/admin/admin_http_support.h"
#include "testkit/wait.h"

namespace brellix::admin {
namespace {

using testing::ask;

http::Handler answer_with(std::string text) {
  return [text](http::Request request) -> runtime::Awaitable<http::Response> {
    std::string body = text + " " + request.method;
    for (const auto& [name, value] : request.params) body += " " + name + "=" + value;
    if (!request.body.empty()) body += " body=" + std::to_string(request.body.size());
    co_return http::text_response(200, "text/plain", body);
  };
}

std::shared_ptr<http::Router> sample_router() {
  auto router = std::make_shared<http::Router>();
  router->route("/api/v1/ready", "GET", answer_with("ready"));
  router->route("/api/v1/admin/users/registered/{id}/level", "PUT", answer_with("level"));
  router->route("/api/v1/admin/guild-peers", "GET POST PUT DELETE", answer_with("peers"));
  router->route("/api/v1/auth/login", "POST", answer_with("login"), 4096);
  router->fallback(answer_with("fallback"));
  return router;
}

TEST(AdminRouter, MatchesPathsMethodsParametersAndTheFallback) {
  const auto router = sample_router();
  using Kind = http::Router::Match::Kind;
  struct Case {
    std::string_view method;
    std::string_view path;
    Kind kind;
    std::string_view allow;
  };
  const Case cases[] = {
      {"GET", "/api/v1/ready", Kind::Route, ""},
      {"HEAD", "/api/v1/ready", Kind::Route, ""},
      {"PUT", "/api/v1/ready", Kind::MethodNotAllowed, "GET, HEAD"},
      {"POST", "/api/v1/admin/users/registered/{id}/level", Kind::MethodNotAllowed, "PUT"},
      {"PUT", "/api/v1/admin/users/registered/42/level", Kind::Route, ""},
      {"PUT", "/api/v1/admin/users/registered//level", Kind::Fallback, ""},
      {"OPTIONS", "/api/v1/admin/guild-peers", Kind::MethodNotAllowed, "GET, HEAD, POST, PUT, DELETE"},
      {"GET", "/api/v1/ready/", Kind::Fallback, ""},
      {"GET", "/API/v1/ready", Kind::Fallback, ""},
      {"GET", "/admin/settings", Kind::Fallback, ""},
      // Only a path that begins with "/" names a route.
      {"GET", "api/v1/ready", Kind::Fallback, ""},
      {"PUT", "api/v1/admin/users/registered/42/level", Kind::Fallback, ""},
      {"GET", "//api/v1/ready", Kind::Fallback, ""},
      {"GET", "*", Kind::Fallback, ""},
      {"GET", "", Kind::Fallback, ""},
  };
  for (const auto& item : cases) {
    const auto found = router->match(item.method, item.path);
    EXPECT_EQ(found.kind, item.kind) << item.method << " " << item.path;
    EXPECT_EQ(found.allow, item.allow) << item.method << " " << item.path;
  }
  EXPECT_EQ(router->match("PUT", "/api/v1/admin/users/registered/42/level").params.at("id"), "42");
  EXPECT_EQ(router->match("POST", "/api/v1/auth/login").body_limit, 4096u);
  EXPECT_EQ(router->match("GET", "/api/v1/ready").body_limit, http::kDefaultBodyLimit);

  http::Router without_fallback;
  without_fallback.route("/a", "GET", answer_with("a"));
  EXPECT_EQ(without_fallback.match("GET", "/b").kind, Kind::NotFound);
  // A merged family keeps its routes and adds methods to a shared path.
  http::Router family;
  family.route("/a", "POST", answer_with("a-post"));
  without_fallback.merge(std::move(family));
  EXPECT_EQ(without_fallback.match("POST", "/a").kind, Kind::Route);
  EXPECT_EQ(without_fallback.match("GET", "/a").kind, Kind::Route);
}

TEST(AdminRequestTarget, OnlyOriginAbsoluteAndAsteriskFormsAreServed) {
  struct Case {
    std::string_view target;
    bool served;
    std::string_view path;  // of a served target
  };
  const Case cases[] = {
      {"/", true, "/"},
      {"/api/v1/ready?x=1", true, "/api/v1/ready"},
      {"//api/v1/ready", true, "//api/v1/ready"},
      {"/a://b/api/v1/ready", true, "/a://b/api/v1/ready"},
      {"http://127.0.0.1:38080/api/v1/ready?x", true, "/api/v1/ready"},
      {"HTTPS://host", true, "/"},
      {"svn+ssh.1-x://host?q", true, "/"},
      {"*", true, "*"},
      {"", false, ""},
      {"api/v1/ready", false, ""},
      {"api/v1/ready?next=/x", false, ""},
      {"./api/v1/ready", false, ""},
      {"%2Fapi/v1/ready", false, ""},
      {"**", false, ""},
      {"http:/api/v1/ready", false, ""},
      {"http:///api/v1/ready", false, ""},
      {"://host/api/v1/ready", false, ""},
      {"1http://host/api/v1/ready", false, ""},
      {"a/b://host/api/v1/ready", false, ""},
      {"http://", false, ""},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(http::is_request_target_form(item.target), item.served) << item.target;
    if (!item.served) continue;
    http::Request request;
    request.target = std::string(item.target);
    EXPECT_EQ(request.path(), item.path) << item.target;
  }
}

class AdminServeTest : public ::testing::Test {
 protected:
  std::shared_ptr<http::Router> router_ = sample_router();
};

TEST_F(AdminServeTest, AnswersRoutesHeadMethodNotAllowedAndTheFallbackOverHttp) {
  testing::ServedHandler served(router_, testing::router_handler(router_));
  auto ready = ask(served.port(), "GET", "/api/v1/ready?x=1");
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body, "ready GET");

  auto head = ask(served.port(), "HEAD", "/api/v1/ready");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), "10");  // "ready HEAD"
  EXPECT_EQ(head.body, "");

  auto refused = ask(served.port(), "PUT", "/api/v1/ready");
  EXPECT_EQ(refused.status, 405u);
  EXPECT_EQ(refused.header("Allow"), "GET, HEAD");

  auto level = ask(served.port(), "PUT", "/api/v1/admin/users/registered/7/level", "", "{}");
  EXPECT_EQ(level.body, "level PUT id=7 body=2");

  EXPECT_EQ(ask(served.port(), "DELETE", "/nowhere").body, "fallback DELETE");

  // A target of no known form is answered before any handler sees it.
  for (std::string_view target : {"api/v1/ready", "./api/v1/ready", "%2Fapi/v1/ready"}) {
    auto odd = ask(served.port(), "GET", target);
    EXPECT_EQ(odd.status, 400u) << target;
    EXPECT_EQ(odd.body, "Invalid request target") << target;
  }
  EXPECT_EQ(ask(served.port(), "GET", "http://127.0.0.1/api/v1/ready").body, "ready GET");
}

TEST_F(AdminServeTest, BodiesOverTheRouteLimitAndOversizedHeadsAreRefused) {
  testing::ServedHandler served(router_, testing::router_handler(router_));
  const std::string at_limit(4096, 'x');
  EXPECT_EQ(ask(served.port(), "POST", "/api/v1/auth/login", "", at_limit).body, "login POST body=4096");

  auto over = ask(served.port(), "POST", "/api/v1/auth/login", "", at_limit + "x");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("Content-Type"), "text/plain; charset=utf-8");

  // Chunked: the size is only known while reading.
  auto chunked = testing::parse_answer(testing::http_exchange(
      served.port(), "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: "
                     "chunked\r\n\r\n1001\r\n" + at_limit + "x\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 413u);

  auto head = testing::parse_answer(testing::http_exchange(
      served.port(), "GET /api/v1/ready HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17'000, 'a') + "\r\n\r\n"));
  EXPECT_EQ(head.status, 431u);
}

TEST_F(AdminServeTest, KeepsConnectionsAliveAndAnswersExpectContinue) {
  testing::ServedHandler served(router_, testing::router_handler(router_));
  const std::string two = "GET /api/v1/ready HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v1/ready HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n";
  const std::string both = testing::http_exchange(served.port(), two);
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n') > 0, true);
  EXPECT_NE(both.find("ready GET"), std::string::npos);
  EXPECT_NE(both.find("ready GET", both.find("ready GET") + 1), std::string::npos) << both;

  const std::string expect = testing::http_exchange(
      served.port(), "PUT /api/v1/admin/guild-peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: "
                     "100-continue\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(expect.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << expect;
}

TEST_F(AdminServeTest, AStopEndsIdleConnectionsAndLetsARequestUnderWayFinish) {
  std::atomic<bool> release{false};
  std::atomic<bool> began{false};
  auto router = std::make_shared<http::Router>();
  router->route("/slow", "GET", [&release, &began](http::Request) -> runtime::Awaitable<http::Response> {
    began = true;
    while (!release.load()) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return http::text_response(200, "text/plain", "done");
  });
  auto served = std::make_unique<testing::ServedHandler>(router, testing::router_handler(router));
  const auto port = served->port();
  // An idle kept-alive connection and a request that waits in its handler.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket idle(context);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string slow;
  std::thread client([&] { slow = testing::http_exchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"); });
  ASSERT_TRUE(brellix::testing::wait_until([&began] { return began.load(); }));
  std::thread stopper([&] { EXPECT_TRUE(served->stop()); });
  // The stop has reached the loop once the idle connection is closed (read
  // below); only then may the slow request finish.
  EXPECT_TRUE(brellix::testing::wait_until([&idle] {
    pollfd ready{idle.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }));
  release = true;
  stopper.join();
  client.join();
  EXPECT_NE(slow.find("done"), std::string::npos) << slow;
  EXPECT_NE(slow.find("Connection: close"), std::string::npos) << slow;
  char byte = 0;
  boost::system::error_code error;
  EXPECT_EQ(idle.read_some(boost::asio::buffer(&byte, 1), error), 0u);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace brellix::admin
