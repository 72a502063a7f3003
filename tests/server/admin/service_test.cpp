#include "admin/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include "effects/admin_certificates.h"
#include "runtime/shutdown.h"
#include "server/admin/admin_http_support.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::admin {
namespace {

namespace asio = boost::asio;
using testing::ask;

Endpoint loopback(std::uint16_t port) { return Endpoint(asio::ip::make_address("127.0.0.1"), port); }

// The service task over a router that answers "ok" on /ping and holds /hold
// open until released.
class AdminServiceTest : public ::testing::Test {
 protected:
  void start(Endpoint at) {
    auto acceptor = listener::bind_listener_socket(
        scheduler_.executor(), settings::SocketEndpoint{*settings::parse_ip_address(at.address().to_string()), at.port()});
    ASSERT_TRUE(acceptor);
    const Endpoint bound = acceptor->local_endpoint();
    cells_ = new_admin_access_cells(false, AdminExposure::Loopback, bound);
    auto router = std::make_shared<http::Router>();
    router->route("/ping", "GET", [](http::Request) -> runtime::Awaitable<http::Response> {
      co_return http::text_response(200, "text/plain", "ok");
    });
    auto held = held_;
    router->route("/hold", "GET", [held](http::Request) -> runtime::Awaitable<http::Response> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_return http::text_response(200, "text/plain", "late");
    });
    rebind_sender_.send(bound);
    (void)rebind_receiver_.borrow_and_update();
    AdminServiceInputs inputs{std::move(*acceptor), router, testing::router_handler(router), shutdown_.subscribe(),
                              rebind_receiver_, cells_, std::make_shared<effects::AdminCertificateStore>(),
                              &scheduler_.clock(), std::chrono::milliseconds(2000), {}};
    asio::co_spawn(asio::make_strand(scheduler_.executor()), run_admin_service(std::move(inputs)),
                   [done = done_](std::exception_ptr, std::expected<void, AdminServiceError> result) {
                     done->set_value(std::move(result));
                   });
  }
  std::uint16_t port() const { return cells_.access->read().bound.port(); }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  runtime::ShutdownSignal shutdown_;
  std::pair<runtime::WatchSender<Endpoint>, runtime::WatchReceiver<Endpoint>> rebind_ = runtime::make_watch(Endpoint());
  runtime::WatchSender<Endpoint>& rebind_sender_ = rebind_.first;
  runtime::WatchReceiver<Endpoint>& rebind_receiver_ = rebind_.second;
  AdminAccessCells cells_;
  std::shared_ptr<int> held_ = std::make_shared<int>(0);
  std::shared_ptr<std::promise<std::expected<void, AdminServiceError>>> done_ =
      std::make_shared<std::promise<std::expected<void, AdminServiceError>>>();
};

bool wait_for_port(const AdminAccessCells& cells, std::uint16_t old_port) {
  for (int i = 0; i < 200; ++i) {
    if (cells.access->read().bound.port() != old_port) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(AdminServiceTest, RebindsToTheSamePortAFreePortAndFallsBackWhenTheAddressIsBusy) {
  start(loopback(0));
  const auto first = port();
  EXPECT_EQ(ask(first, "GET", "/ping").body, "ok");

  // The same address: the old listener closes first, so it binds again
  // without an "opened=" line.
  ::testing::internal::CaptureStderr();
  rebind_sender_.send(loopback(first));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ask(first, "GET", "/ping").body, "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A busy loopback address while the previous one was loopback: one
  // "address=" line, the previous address again and an "opened=" line.
  asio::io_context context;
  asio::ip::tcp::acceptor busy(context, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy_port = busy.local_endpoint().port();
  ::testing::internal::CaptureStderr();
  rebind_sender_.send(loopback(busy_port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_ADMIN_REBIND_DEGRADED address=127.0.0.1:" + std::to_string(busy_port) + " error="),
            std::string::npos) << lines;
  EXPECT_NE(lines.find("BRELLIX_ADMIN_REBIND_DEGRADED opened=127.0.0.1:" + std::to_string(first) + "\n"),
            std::string::npos) << lines;
  EXPECT_EQ(port(), first);
  EXPECT_EQ(ask(first, "GET", "/ping").body, "ok");

  // A free port: served there, recorded in the access cell.
  rebind_sender_.send(loopback(0));
  ASSERT_TRUE(wait_for_port(cells_, first));
  EXPECT_EQ(ask(port(), "GET", "/ping").body, "ok");

  shutdown_.raise();
  auto ended = done_->get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

TEST_F(AdminServiceTest, ABusyLoopbackRequestAfterAWiderAddressGoesToTheRecoveryPort) {
  start(Endpoint(asio::ip::make_address("0.0.0.0"), 0));
  const auto first = port();
  asio::io_context context;
  asio::ip::tcp::acceptor busy(context, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy_port = busy.local_endpoint().port();
  ::testing::internal::CaptureStderr();
  rebind_sender_.send(loopback(busy_port));
  ASSERT_TRUE(wait_for_port(cells_, first));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const auto now = cells_.access->read().bound;
  EXPECT_EQ(now.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(lines.find("BRELLIX_ADMIN_REBIND_DEGRADED address=127.0.0.1:" + std::to_string(busy_port)), std::string::npos);
  EXPECT_NE(lines.find("BRELLIX_ADMIN_REBIND_DEGRADED opened=127.0.0.1:" + std::to_string(now.port()) + "\n"),
            std::string::npos) << lines;
  EXPECT_EQ(ask(now.port(), "GET", "/ping").body, "ok");
  shutdown_.raise();
  ASSERT_EQ(done_->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(AdminServiceTest, AShutdownWaitsTwoSecondsForOpenRequestsThenCancelsThem) {
  start(loopback(0));
  const auto served_port = port();
  std::thread client([served_port] { (void)testing::http_exchange(served_port, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto began = std::chrono::steady_clock::now();
  shutdown_.raise();
  auto ended = done_->get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(ended.get());
  client.join();
  EXPECT_EQ(testing::http_exchange(served_port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"), "");
}

}  // namespace
}  // namespace brellix::admin
