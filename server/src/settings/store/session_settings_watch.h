// The watch channel behind the session-settings cell of
// OpenNapSettingsControl: the session engine subscribes and wakes when a save
// publishes newer session settings. Kept apart from settings_control.h
// because the watch pulls in the asynchronous runtime.
// Thread-safety: subscribe and borrow from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "runtime/watch.h"
#include "settings/store/settings_control.h"

namespace brellix::settings {

using SessionSettingsPointer = std::shared_ptr<const OpenNapSessionSettings>;

class SessionSettingsWatch {
 public:
  explicit SessionSettingsWatch(SessionSettingsPointer initial);

  // A receiver that has seen the current value.
  runtime::WatchReceiver<SessionSettingsPointer> subscribe() const { return sender_.subscribe(); }
  SessionSettingsPointer current() const { return sender_.borrow(); }
  // Whether the current value has login consent on, without the watch's
  // lock or a count on the value: every private message and every line of
  // channel text asks, on every worker, and while consent is off they read
  // nothing else of the value.
  bool consent_enabled() const { return consent_enabled_.load(std::memory_order_acquire); }
  // Replaces the value only when `next` has a greater revision; the check
  // and the replacement happen under the watch's own lock.
  bool offer(SessionSettingsPointer next);

 private:
  explicit SessionSettingsWatch(
      std::pair<runtime::WatchSender<SessionSettingsPointer>, runtime::WatchReceiver<SessionSettingsPointer>> ends);

  runtime::WatchSender<SessionSettingsPointer> sender_;
  runtime::WatchReceiver<SessionSettingsPointer> keeper_;  // keeps the channel open
  // The current value's consent flag, set with the value under the watch's lock.
  std::atomic<bool> consent_enabled_{false};
};

}  // namespace brellix::settings
