#include "admin/serving/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>

#include "features/administration/admin_certificates.h"
#include "runtime/clock.h"
#include "runtime/shutdown.h"
#include "server/admin/admin_http_support.h"
#include "testkit/loopback_port.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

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
      held->fetch_add(1);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_return http::text_response(200, "text/plain", "late");
    });
    rebind_sender_.send(bound);
    (void)rebind_receiver_.borrow_and_update();
    AdminServiceInputs inputs{std::move(*acceptor), router, testing::router_handler(router), shutdown_.subscribe(),
                              rebind_receiver_, cells_, std::make_shared<features::AdminCertificateStore>(),
                              clock_, std::chrono::milliseconds(2000), {}};
    asio::co_spawn(asio::make_strand(scheduler_.executor()), run_admin_service(std::move(inputs)),
                   [done = done_](std::exception_ptr, std::expected<void, AdminServiceError> result) {
                     done->set_value(std::move(result));
                   });
  }
  std::uint16_t port() const { return cells_.access->read().bound.port(); }

  brellix::testing::ManualClock manual_clock_;  // outlives the scheduler's tasks
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  runtime::ShutdownSignal shutdown_;
  std::pair<runtime::WatchSender<Endpoint>, runtime::WatchReceiver<Endpoint>> rebind_ = runtime::make_watch(Endpoint());
  runtime::WatchSender<Endpoint>& rebind_sender_ = rebind_.first;
  runtime::WatchReceiver<Endpoint>& rebind_receiver_ = rebind_.second;
  AdminAccessCells cells_;
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);  // /hold requests begun
  runtime::Clock* clock_ = &scheduler_.clock();  // the service's; a test may pick manual_clock_
  std::shared_ptr<std::promise<std::expected<void, AdminServiceError>>> done_ =
      std::make_shared<std::promise<std::expected<void, AdminServiceError>>>();
};

// The service writes the bound address to the access cell as the last step
// of every rebind, after its lines.
bool wait_for_port(const AdminAccessCells& cells, std::uint16_t old_port) {
  return brellix::testing::wait_until([&] { return cells.access->read().bound.port() != old_port; });
}

// Puts a port no rebind can open into the cell, so that the next rebind shows
// itself even when it opens the same port again.
constexpr std::uint16_t kNoPort = 1;
void mark_rebind_pending(const AdminAccessCells& cells) {
  auto values = cells.access->read();
  values.bound.port(kNoPort);
  cells.access->write(values);
}

TEST_F(AdminServiceTest, RebindsToTheSamePortAFreePortAndFallsBackWhenTheAddressIsBusy) {
  // A port that stays this process's own: the service closes its listener
  // before it binds the same address again, and the falls-back bind goes to
  // it again, so nothing else may take it in between.
  start(loopback(brellix::testing::free_loopback_port()));
  const auto first = port();
  EXPECT_EQ(ask(first, "GET", "/ping").body, "ok");

  // The same address: the old listener closes first, so it binds again
  // without an "opened=" line.
  ::testing::internal::CaptureStderr();
  mark_rebind_pending(cells_);
  rebind_sender_.send(loopback(first));
  ASSERT_TRUE(wait_for_port(cells_, kNoPort));
  EXPECT_EQ(ask(first, "GET", "/ping").body, "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A busy loopback address while the previous one was loopback: one
  // "address=" line, the previous address again and an "opened=" line.
  asio::io_context context;
  asio::ip::tcp::acceptor busy(context, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy_port = busy.local_endpoint().port();
  ::testing::internal::CaptureStderr();
  mark_rebind_pending(cells_);
  rebind_sender_.send(loopback(busy_port));
  ASSERT_TRUE(wait_for_port(cells_, kNoPort));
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
  clock_ = &manual_clock_;
  start(loopback(0));
  const auto served_port = port();
  std::thread client([served_port] { (void)testing::http_exchange(served_port, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"); });
  ASSERT_TRUE(brellix::testing::wait_until([this] { return held_->load() == 1; }));
  const auto timers = manual_clock_.pending_timers();
  shutdown_.raise();
  // The grace starts: the service waits on its clock, and ends only once
  // the whole two seconds have passed.
  ASSERT_TRUE(manual_clock_.wait_for_timers(timers + 1, std::chrono::seconds(10)));
  auto ended = done_->get_future();
  manual_clock_.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(ended.wait_for(brellix::testing::kQuietPeriod), std::future_status::timeout);
  manual_clock_.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  client.join();
  EXPECT_EQ(testing::http_exchange(served_port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"), "");
}

}  // namespace
}  // namespace brellix::admin
