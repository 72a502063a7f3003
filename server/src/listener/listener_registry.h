// The listener registry that serve drives: binds and starts one listener
// task per endpoint, stops one with a time limit, replaces the set when the
// listener settings change, raises every stop signal at shutdown, and
// answers each endpoint's state for the status view. Also the links through
// which published settings reach the permit pool, the login timeout cell
// and the TLS switch.
// Thread-safety: any thread; the registry's own mutex is a leaf and is
// never held across a wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "listener/listener.h"
#include "runtime/oneshot.h"
#include "settings/store/settings_control.h"

namespace brellix::listener {

struct ListenerStatus {
  settings::SocketEndpoint endpoint;
  std::string state;                      // "listening", "retrying", "error", "stopped"
  std::optional<std::string> error_code;  // "OPENNAP_BIND_FAILED" or "OPENNAP_ACCEPT_FAILED"
  std::optional<std::string> error_text;  // why the bind failed, as the system says it
};

class ListenerRegistry {
 public:
  ListenerRegistry(boost::asio::any_io_executor executor, ListenerContext context);
  ~ListenerRegistry();
  ListenerRegistry(const ListenerRegistry&) = delete;
  ListenerRegistry& operator=(const ListenerRegistry&) = delete;

  // Binds and spawns the listener task; false (the endpoint recorded with
  // "OPENNAP_BIND_FAILED" and the system's reason) when the bind fails, which
  // is also said on standard error as "BRELLIX_OPENNAP_BIND_FAILED
  // address=... port=... error=...": clients cannot connect there. An
  // endpoint already running is left as it is (true).
  bool start(const settings::SocketEndpoint& endpoint);

  // Raises the endpoint's stop signal and waits up to `limit` for its task;
  // true when it ended in time (or was not running). The entry is removed.
  runtime::Awaitable<bool> stop(settings::SocketEndpoint endpoint, std::chrono::milliseconds limit);

  // Stops the endpoints not in `endpoints` and starts the new ones.
  runtime::Awaitable<void> replace(std::vector<settings::SocketEndpoint> endpoints, std::chrono::milliseconds limit);

  // Raises every running listener's stop signal.
  void shut_down();

  // Waits up to `limit` for every listener task; true when all ended.
  runtime::Awaitable<bool> wait_stopped(std::chrono::milliseconds limit);

  std::vector<ListenerStatus> statuses() const;
  std::uint64_t running_listeners() const { return context_.running_listeners->load(std::memory_order_acquire); }
  const ListenerContext& context() const { return context_; }

 private:
  struct Entry;
  boost::asio::any_io_executor executor_;
  ListenerContext context_;
  mutable std::mutex mutex_;  // guards entries_
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Points the settings control's listener link at the permit pool and the
// login timeout cell, and its OpenNap TLS link at the switch cell.
void connect_settings_links(settings::OpenNapSettingsControl& control, std::shared_ptr<ConnectionPermitPool> permits,
                            std::shared_ptr<std::atomic<std::uint64_t>> login_timeout_millis,
                            std::shared_ptr<std::atomic<bool>> tls_enabled);

}  // namespace brellix::listener
