#include "admin/serving/service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/http/server.h"
#include "observability/event_line.h"
#include "runtime/task_set.h"
#include "runtime/timer.h"
#include "settings/store/ip_address.h"

namespace brellix::admin {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::expected<listener::Acceptor, boost::system::error_code> bind_endpoint(const asio::any_io_executor& executor,
                                                                           const Endpoint& endpoint) {
  auto address = settings::parse_ip_address(endpoint.address().to_string());
  if (!address) return std::unexpected(asio::error::make_error_code(asio::error::invalid_argument));
  return listener::bind_listener_socket(executor, settings::SocketEndpoint{*address, endpoint.port()});
}

// Fires the serve's graceful stop as soon as the process shutdown or this
// serve's stop flag turns true, or the shutdown's sender is gone; ends
// without firing when the serve no longer listens.
runtime::Awaitable<void> admin_stop_relay(runtime::WatchReceiver<bool> shutdown, runtime::WatchReceiver<bool> flag,
                                          runtime::WatchSender<bool> graceful) {
  while (true) {
    if (shutdown.borrow() || flag.borrow()) {
      graceful.send(true);
      break;
    }
    if (graceful.receiver_count() == 0) break;
    auto race = shutdown.changed() || flag.changed();
    auto woke = co_await std::move(race);
    if (woke.index() == 0 && !std::get<0>(woke)) {
      graceful.send(true);  // the shutdown's sender is gone: the process is ending
      break;
    }
    if (woke.index() == 1 && !std::get<1>(woke)) break;
  }
}

// One serve on one listener, with its stop flag and abort switch.
struct Serving {
  std::optional<runtime::TaskSet> tasks;
  std::optional<runtime::WatchSender<bool>> flag;
  std::optional<runtime::WatchSender<bool>> abort;
  Endpoint address;
};

}  // namespace

std::string format_endpoint(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

bool is_loopback_bind_address(const Endpoint& endpoint) { return is_strict_loopback(endpoint.address()); }

runtime::Awaitable<std::expected<void, AdminServiceError>> run_admin_service(AdminServiceInputs inputs) {
  std::expected<void, AdminServiceError> result;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<listener::Acceptor> next(std::move(inputs.acceptor));
  Serving serving;
  bool watching_rebind = true;
  bool running = true;
  // A serve (or its relay) that failed or was cancelled ends the task with that end.
  bool ended_abnormally = false;
  std::string end_text;
  while (running) {
    if (next) {
      // Start a serve on the listener just bound.
      boost::system::error_code local_error;
      const Endpoint local = next->local_endpoint(local_error);
      if (local_error) {
        result = std::unexpected(AdminServiceError{AdminServiceError::Kind::Serve, {},
                                                   std::error_code(local_error.value(), std::system_category()),
                                                   local_error.message()});
        break;
      }
      serving.address = local;
      auto [flag_sender, flag] = runtime::make_watch(false);
      auto [graceful_sender, graceful] = runtime::make_watch(false);
      auto [abort_sender, abort] = runtime::make_watch(false);
      serving.flag.emplace(std::move(flag_sender));
      serving.abort.emplace(std::move(abort_sender));
      serving.tasks.emplace(executor);
      auto source = new_admin_listener(std::move(*next), inputs.cells.access, inputs.https, inputs.peer_override);
      next.reset();
      serving.tasks->spawn(http::serve(std::move(source), inputs.router, inputs.handler, std::move(graceful), {},
                                       std::move(abort)));
      serving.tasks->spawn(admin_stop_relay(inputs.shutdown, std::move(flag), std::move(graceful_sender)));
    }
    // Wait: the serve ended, the shutdown changed, or a rebind was asked.
    auto ended = serving.tasks->join_next();
    auto stopped = inputs.shutdown.changed();
    std::optional<std::expected<void, runtime::WatchError>> rebind_change;
    bool rebind_now = false;
    bool stop_now = false;
    if (watching_rebind) {
      auto race = std::move(ended) || std::move(stopped) || inputs.rebind.changed();
      auto woke = co_await std::move(race);
      if (woke.index() == 0) {
        running = false;  // the serve or its relay ended by itself
        ended_abnormally = std::get<0>(woke) && *std::get<0>(woke) != runtime::TaskEnd::Completed;
        if (ended_abnormally) end_text = runtime::describe(*std::get<0>(woke));
      } else if (woke.index() == 1) {
        stop_now = !std::get<1>(woke) || inputs.shutdown.borrow();
      } else if (!std::get<2>(woke)) {
        watching_rebind = false;
      } else {
        rebind_now = true;
      }
    } else {
      auto race = std::move(ended) || std::move(stopped);
      auto woke = co_await std::move(race);
      if (woke.index() == 0) {
        running = false;
        ended_abnormally = std::get<0>(woke) && *std::get<0>(woke) != runtime::TaskEnd::Completed;
        if (ended_abnormally) end_text = runtime::describe(*std::get<0>(woke));
      } else {
        stop_now = !std::get<1>(woke) || inputs.shutdown.borrow();
      }
    }
    if (!stop_now && !rebind_now && running) continue;
    // Stop the serve: the flag for a rebind (the relay sees the shutdown by
    // itself), then the grace, then the abort.
    if (!stop_now) serving.flag->send(true);
    auto joined = serving.tasks->join();
    auto limited = runtime::with_timeout(*inputs.clock, inputs.grace, std::move(joined));
    auto within = co_await std::move(limited);
    if (!within) {
      serving.abort->send(true);
      (void)co_await serving.tasks->join();
    }
    serving.tasks.reset();
    if (ended_abnormally) {
      result = std::unexpected(AdminServiceError{AdminServiceError::Kind::Serve, {}, {}, end_text});
    }
    if (!rebind_now || !running) break;
    // Rebind: requested, else previous (or straight to recovery), else recovery.
    const Endpoint requested = inputs.rebind.borrow_and_update();
    const Endpoint previous = serving.address;
    auto bound = bind_endpoint(executor, requested);
    if (!bound) {
      observability::write_event_line("BRELLIX_ADMIN_REBIND_DEGRADED address={} error={}", format_endpoint(requested),
                                      bound.error().message());
      // A loopback request never falls back to a wider previous address.
      const bool back_to_previous = !is_loopback_bind_address(requested) || is_loopback_bind_address(previous);
      if (back_to_previous) bound = bind_endpoint(executor, previous);
      if (!bound || !back_to_previous) {
        const Endpoint recovery(asio::ip::make_address("127.0.0.1"), 0);
        bound = bind_endpoint(executor, recovery);
        if (!bound) {
          result = std::unexpected(AdminServiceError{AdminServiceError::Kind::Bind, format_endpoint(recovery),
                                                     std::error_code(bound.error().value(), std::system_category()),
                                                     std::string(kAdminRecoveryAdvice)});
          break;
        }
      }
    }
    boost::system::error_code local_error;
    const Endpoint opened = bound->local_endpoint(local_error);
    if (!local_error && opened != requested) {
      observability::write_event_line("BRELLIX_ADMIN_REBIND_DEGRADED opened={}", format_endpoint(opened));
    }
    if (!local_error) {
      auto values = inputs.cells.access->read();
      values.bound = opened;
      inputs.cells.access->write(values);
    }
    next.emplace(std::move(*bound));
  }
  co_return result;
}

}  // namespace brellix::admin
