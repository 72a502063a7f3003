#include "runtime/shutdown.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <mutex>

namespace brellix::runtime {

namespace asio = boost::asio;

ShutdownSignal::ShutdownSignal() : sender_(make_watch<bool>(false).first) {}

void ShutdownSignal::raise() {
  sender_.send_if_modified([](bool& value) {
    if (value) return false;
    value = true;
    return true;
  });
}

WatchReceiver<bool> ShutdownSignal::subscribe() const { return sender_.subscribe(); }

// Lock: `mutex` serialises every call on `signals` (the signal set is not
// safe for concurrent use) and guards `stopped` and `on_signal`.
struct SystemControlSignals::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::any_io_executor executor) : signals(std::move(executor)) {}

  std::mutex mutex;
  asio::signal_set signals;
  bool stopped = false;
  std::function<void()> on_signal;

  void wait_locked() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& error, int) {
      std::function<void()> notify;
      {
        std::lock_guard lock(self->mutex);
        if (self->stopped || error) return;
        notify = self->on_signal;
        self->wait_locked();
      }
      notify();
    });
  }
};

SystemControlSignals::SystemControlSignals(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

SystemControlSignals::~SystemControlSignals() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopped = true;
  boost::system::error_code ignored;
  impl_->signals.clear(ignored);
  impl_->signals.cancel(ignored);
}

void SystemControlSignals::start(std::function<void()> on_signal) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_signal = std::move(on_signal);
  boost::system::error_code ignored;
  impl_->signals.add(SIGINT, ignored);
  impl_->signals.add(SIGTERM, ignored);
  impl_->signals.add(SIGHUP, ignored);
  impl_->wait_locked();
}

void raise_on_control_signal(ControlSignals& signals, ShutdownSignal shutdown) {
  signals.start([shutdown = std::move(shutdown)]() mutable { shutdown.raise(); });
}

}  // namespace brellix::runtime
