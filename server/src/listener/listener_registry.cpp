#include "listener/listener_registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "observability/event_line.h"
#include "runtime/timer.h"
#include "settings/store/ip_address.h"

namespace brellix::listener {

namespace {

runtime::Awaitable<void> listener_task(Acceptor acceptor, settings::SocketEndpoint endpoint, ListenerContext context,
                                       runtime::WatchSender<bool> stop_sender, runtime::WatchReceiver<bool> stop,
                                       StateCell state, runtime::WatchSender<bool> done) {
  auto run = run_listener(std::move(acceptor), endpoint, std::move(context), std::move(stop_sender), std::move(stop),
                          std::move(state));
  co_await std::move(run);
  done.send(true);
}

// Until the task's end is announced (or its announcer is gone unsent).
runtime::Awaitable<void> wait_done(runtime::WatchReceiver<bool> done) {
  bool ended = done.borrow_and_update();
  while (!ended) {
    auto change = co_await done.changed();
    ended = !change || done.borrow_and_update();
  }
}

}  // namespace

struct ListenerRegistry::Entry {
  settings::SocketEndpoint endpoint;
  bool bind_failed = false;
  std::string bind_error;  // the system's reason, when bind_failed
  StateCell state;
  std::optional<runtime::WatchSender<bool>> stop;
  std::optional<runtime::WatchReceiver<bool>> done;  // turns true when the task has ended
};

ListenerRegistry::ListenerRegistry(boost::asio::any_io_executor executor, ListenerContext context)
    : executor_(std::move(executor)), context_(std::move(context)) {}

ListenerRegistry::~ListenerRegistry() { shut_down(); }

bool ListenerRegistry::start(const settings::SocketEndpoint& endpoint) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e->endpoint == endpoint && !e->bind_failed) return true;  // already running
    }
  }
  auto entry = std::make_unique<Entry>();
  entry->endpoint = endpoint;
  auto bound = bind_listener_socket(executor_, endpoint);
  bool started = bound.has_value();
  if (!bound) {
    entry->bind_failed = true;
    entry->bind_error = bound.error().message();
    observability::write_event_line("BRELLIX_OPENNAP_BIND_FAILED address={} port={} error={}",
                                    settings::format_ip_address(endpoint.address), endpoint.port, entry->bind_error);
  } else {
    auto [stop_sender, stop_receiver] = runtime::make_watch(false);
    auto [done_sender, done_receiver] = runtime::make_watch(false);
    entry->state = std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(ListenerState::Listening));
    entry->stop.emplace(stop_sender);
    entry->done.emplace(std::move(done_receiver));
    context_.running_listeners->fetch_add(1, std::memory_order_acq_rel);
    boost::asio::co_spawn(executor_,
                          listener_task(std::move(*bound), endpoint, context_, std::move(stop_sender),
                                        std::move(stop_receiver), entry->state, std::move(done_sender)),
                          boost::asio::detached);
  }
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e->endpoint == endpoint && e->bind_failed; });
  entries_.push_back(std::move(entry));
  return started;
}

runtime::Awaitable<bool> ListenerRegistry::stop(settings::SocketEndpoint endpoint, std::chrono::milliseconds limit) {
  std::unique_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->endpoint == endpoint; });
    if (it != entries_.end()) {
      entry = std::move(*it);
      entries_.erase(it);
    }
  }
  bool ended = true;
  if (entry && entry->stop) {
    entry->stop->send(true);
    auto wait = wait_done(*entry->done);
    auto limited = runtime::with_timeout(*context_.connection.clock, limit, std::move(wait));
    auto outcome = co_await std::move(limited);
    ended = outcome.has_value();
  }
  co_return ended;
}

runtime::Awaitable<void> ListenerRegistry::replace(std::vector<settings::SocketEndpoint> endpoints,
                                                   std::chrono::milliseconds limit) {
  std::vector<settings::SocketEndpoint> current;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) current.push_back(entry->endpoint);
  }
  for (const auto& endpoint : current) {
    if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
      (void)co_await stop(endpoint, limit);
    }
  }
  for (const auto& endpoint : endpoints) {
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      running = std::any_of(entries_.begin(), entries_.end(),
                            [&](const auto& e) { return e->endpoint == endpoint && !e->bind_failed; });
    }
    if (!running) start(endpoint);
  }
}

void ListenerRegistry::shut_down() {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry->stop) entry->stop->send(true);
  }
}

runtime::Awaitable<bool> ListenerRegistry::wait_stopped(std::chrono::milliseconds limit) {
  std::vector<runtime::WatchReceiver<bool>> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry->done) taken.push_back(*entry->done);
    }
  }
  bool all = true;
  runtime::Clock& clock = *context_.connection.clock;
  const runtime::SteadyTime deadline = clock.now() + limit;
  for (auto& done : taken) {
    auto wait = wait_done(done);
    auto limited = runtime::with_deadline(clock, deadline, std::move(wait));
    auto outcome = co_await std::move(limited);
    if (!outcome) all = false;
  }
  co_return all;
}

std::vector<ListenerStatus> ListenerRegistry::statuses() const {
  std::vector<ListenerStatus> out;
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    ListenerStatus status;
    status.endpoint = entry->endpoint;
    if (entry->bind_failed) {
      status.state = "error";
      status.error_code = "OPENNAP_BIND_FAILED";
      status.error_text = entry->bind_error;
    } else {
      auto state = static_cast<ListenerState>(entry->state->load(std::memory_order_acquire));
      status.state = std::string(status_text(state));
      if (state == ListenerState::Failed) status.error_code = "OPENNAP_ACCEPT_FAILED";
    }
    out.push_back(std::move(status));
  }
  return out;
}

void connect_settings_links(settings::OpenNapSettingsControl& control, std::shared_ptr<ConnectionPermitPool> permits,
                            std::shared_ptr<std::atomic<std::uint64_t>> login_timeout_millis,
                            std::shared_ptr<std::atomic<bool>> tls_enabled) {
  if (auto link = control.listener_link.lock()) {
    settings::ListenerLink listener_link;
    listener_link.resize_session_permits = [permits](std::uint64_t max_sessions) {
      if (permits) permits->resize(max_sessions);
    };
    listener_link.set_login_timeout_millis = [login_timeout_millis](std::uint64_t millis) {
      if (login_timeout_millis && millis != 0) login_timeout_millis->store(millis, std::memory_order_release);
    };
    **link = std::move(listener_link);
  }
  if (auto link = control.open_nap_tls_link.lock()) {
    **link = [tls_enabled](bool enabled) {
      if (tls_enabled) tls_enabled->store(enabled, std::memory_order_release);
    };
  }
}

}  // namespace brellix::listener
