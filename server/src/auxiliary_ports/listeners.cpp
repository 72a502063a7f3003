#include "auxiliary_ports/listeners.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <limits>

#include "auxiliary_ports/server_report.h"
#include "listener/sockets.h"
#include "observability/event_line.h"
#include "runtime/task_set.h"
#include "runtime/timer.h"

namespace brellix::auxiliary_ports {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Changed = std::expected<void, runtime::WatchError>;

// One place among a listener's connections; given back when dropped.
class ConnectionPlace {
 public:
  explicit ConnectionPlace(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  ConnectionPlace(ConnectionPlace&& other) noexcept : count_(std::move(other.count_)) {}
  ConnectionPlace(const ConnectionPlace&) = delete;
  ~ConnectionPlace() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

std::optional<ConnectionPlace> take_place(const std::shared_ptr<std::atomic<std::size_t>>& count, std::size_t limit) {
  std::size_t seen = count->load();
  do {
    if (seen >= limit) return std::nullopt;
  } while (!count->compare_exchange_weak(seen, seen + 1));
  return ConnectionPlace(count);
}

// Writes everything within the limit; false on an error, a write that took
// nothing, or the limit.
// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<bool> write_all(listener::Socket& socket, std::string bytes, runtime::Clock* clock,
                                   std::chrono::milliseconds limit) {
  auto writing = asio::async_write(socket, asio::buffer(bytes), kTuple);
  auto written = co_await runtime::with_timeout(*clock, limit, std::move(writing));
  bool done = false;
  if (written) {
    auto [error, count] = *written;
    done = !error && count == bytes.size();
  }
  co_return done;
}

runtime::Awaitable<void> write_extended_report(listener::Socket socket, std::string bytes, runtime::Clock* clock,
                                               ReportListenerInputs limits, runtime::WatchReceiver<bool> stop,
                                               ConnectionPlace /*held until the connection ends*/) {
  auto writing = write_all(socket, std::move(bytes), clock, limits.limits.write_limit);
  if (co_await std::move(writing) && !stop.borrow()) {
    // The client has 2 s to read; a stop ends the wait at once.
    auto linger = runtime::sleep_for(*clock, limits.linger);
    auto stopping = stop.changed();
    auto race = std::move(linger) || std::move(stopping);
    (void)co_await std::move(race);
  }
  boost::system::error_code ignored;
  socket.shutdown(listener::Socket::shutdown_both, ignored);
  socket.close(ignored);
}

runtime::Awaitable<void> write_meta_reply(listener::Socket socket, std::string reply, runtime::Clock* clock,
                                          std::chrono::milliseconds limit,
                                          ConnectionPlace /*held until the connection ends*/) {
  auto writing = write_all(socket, std::move(reply), clock, limit);
  if (co_await std::move(writing)) {
    boost::system::error_code ignored;
    socket.shutdown(listener::Socket::shutdown_send, ignored);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

std::optional<settings::IpAddress> first_ipv4(const std::vector<settings::IpAddress>& addresses) {
  for (const auto& address : addresses) {
    if (address.family == settings::IpFamily::V4) return address;
  }
  return std::nullopt;
}

std::string ipv4_text(const settings::IpAddress& address) {
  return std::to_string(address.bytes[0]) + "." + std::to_string(address.bytes[1]) + "." +
         std::to_string(address.bytes[2]) + "." + std::to_string(address.bytes[3]);
}

std::int64_t headroom(std::int64_t capacity, std::int64_t load) {
  std::int64_t room = 0;
  if (__builtin_sub_overflow(capacity, load, &room)) {
    room = load < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return room;
}

// The accept loop shared by both kinds: binds, then hands each accepted
// socket to `serve` (which may await) until the stop watch changes.
template <typename Serve>
runtime::Awaitable<void> accept_loop(settings::SocketEndpoint address, std::string_view bind_line,
                                     std::size_t max_connections, runtime::WatchReceiver<bool> stop, Serve serve) {
  auto executor = co_await asio::this_coro::executor;
  auto bound = listener::bind_listener_socket(executor, address);
  if (!bound) {
    observability::write_event_line("{} bind address={} error={}", bind_line, endpoint_text(address),
                                    bound.error().message());
  } else {
    auto places = std::make_shared<std::atomic<std::size_t>>(0);
    runtime::TaskSet connections(executor);
    bool running = !stop.borrow();
    while (running) {
      auto accepting = bound->async_accept(kTuple);
      auto stopping = stop.changed();
      auto race = std::move(accepting) || std::move(stopping);
      auto outcome = co_await std::move(race);
      if (outcome.index() == 1) {
        running = false;
      } else {
        auto [error, socket] = std::move(std::get<0>(outcome));
        while (connections.try_join_next()) {
        }
        if (error) continue;
        auto place = take_place(places, max_connections);
        if (!place) {
          boost::system::error_code ignored;
          socket.close(ignored);
          continue;
        }
        auto task = co_await serve(std::move(socket), std::move(*place));
        if (task) connections.spawn(std::move(*task));
      }
    }
    boost::system::error_code ignored;
    bound->close(ignored);
    co_await connections.join();
  }
}

}  // namespace

std::string endpoint_text(const settings::SocketEndpoint& endpoint) {
  boost::system::error_code ignored;
  asio::ip::address address;
  if (endpoint.address.family == settings::IpFamily::V4) {
    address = asio::ip::address_v4({endpoint.address.bytes[0], endpoint.address.bytes[1], endpoint.address.bytes[2],
                                    endpoint.address.bytes[3]});
    return address.to_string() + ":" + std::to_string(endpoint.port);
  }
  address = asio::ip::address_v6(endpoint.address.bytes);
  return "[" + address.to_string() + "]:" + std::to_string(endpoint.port);
}

runtime::Awaitable<void> run_extended_report_listener(ReportListenerInputs inputs, runtime::WatchReceiver<bool> stop) {
  auto serve = [inputs, stop](listener::Socket socket,
                              ConnectionPlace place) -> runtime::Awaitable<std::optional<runtime::Awaitable<void>>> {
    std::optional<runtime::Awaitable<void>> task;
    auto collecting = inputs.source->report_records(inputs.announced_name, inputs.announced_port);
    auto records = co_await std::move(collecting);
    // The rows are CP932 already; a row CP932 cannot hold was left out.
    std::string text = render_extended_report(records, inputs.hide_small_or_hub);
    task.emplace(write_extended_report(std::move(socket), std::move(text), inputs.clock, inputs, stop, std::move(place)));
    co_return task;
  };
  co_await accept_loop(inputs.address, "BRELLIX_EXTENDED_REPORT_DEGRADED", inputs.limits.max_connections,
                       std::move(stop), std::move(serve));
}

std::optional<std::size_t> choose_redirect_candidate(const std::vector<RedirectCandidate>& candidates,
                                                     std::int64_t own_load, std::int64_t own_capacity) {
  std::int64_t best = std::max<std::int64_t>(headroom(own_capacity, own_load), 0);
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& candidate = candidates[i];
    const bool counts = candidate.eligible[0] && candidate.eligible[1] && candidate.eligible[2] &&
                        candidate.eligible[3] && !candidate.excluded;
    if (!counts) continue;
    const std::int64_t room = headroom(candidate.capacity, candidate.load);
    if (room > 0 && room > best) {
      best = room;
      chosen = i;
    }
  }
  return chosen;
}

runtime::Awaitable<std::string> build_meta_reply(MetaListenerInputs inputs) {
  std::vector<RedirectCandidate> candidates;
  if (inputs.services.candidates) {
    auto listing = inputs.services.candidates();
    candidates = co_await std::move(listing);
  }
  const auto [load, capacity] = inputs.services.own_load ? inputs.services.own_load()
                                                         : std::pair<std::int64_t, std::int64_t>{0, 0};
  std::optional<std::string> reply;
  if (auto chosen = choose_redirect_candidate(candidates, load, capacity); chosen && inputs.services.resolve) {
    auto resolving = inputs.services.resolve(candidates[*chosen].host);
    auto addresses = co_await std::move(resolving);
    if (auto address = first_ipv4(addresses)) {
      reply = ipv4_text(*address) + ":" + std::to_string(candidates[*chosen].port) + "\r";
    }
  }
  if (!reply) {
    std::optional<settings::IpAddress> own;
    if (inputs.services.resolve) {
      auto resolving = inputs.services.resolve(inputs.advertised_host);
      own = first_ipv4(co_await std::move(resolving));
    }
    reply = (own ? ipv4_text(*own) : std::string("127.0.0.1")) + ":" + std::to_string(inputs.advertised_port) + "\r";
  }
  co_return *reply;
}

runtime::Awaitable<void> run_meta_port_listener(MetaListenerInputs inputs, runtime::WatchReceiver<bool> stop) {
  auto serve = [inputs](listener::Socket socket,
                        ConnectionPlace place) -> runtime::Awaitable<std::optional<runtime::Awaitable<void>>> {
    std::optional<runtime::Awaitable<void>> task;
    auto building = build_meta_reply(inputs);
    std::string reply = co_await std::move(building);
    task.emplace(write_meta_reply(std::move(socket), std::move(reply), inputs.clock, inputs.limits.write_limit,
                                  std::move(place)));
    co_return task;
  };
  co_await accept_loop(inputs.address, "BRELLIX_META_PORT_DEGRADED", inputs.limits.max_connections, std::move(stop),
                       std::move(serve));
}

}  // namespace brellix::auxiliary_ports
