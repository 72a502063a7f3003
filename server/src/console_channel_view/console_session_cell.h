// The console session cell: the operator console's session (the console
// user's terminal in the session registry) with its channel view, shared by
// the console routes and the events socket. The lock is held only to copy a
// snapshot, to subscribe, or to swap the session (start, rename, stop); it
// is never held across a wait.
// Lock: `mutex_` alone; no other lock is taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console_channel_view/console_channel_view.h"
#include "registry/console_session.h"
#include "registry/terminal_egress.h"
#include "protocol/text_payload.h"

namespace brellix::console_channel_view {

// What a console request copies at its start.
struct ConsoleSnapshot {
  registry::SessionKey key;
  std::string name;
  registry::UserLevel level = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;  // texts travel as UTF-8; else as CP932
  registry::TerminalEgress egress;
};

class ConsoleSessionCell {
 public:
  explicit ConsoleSessionCell(std::shared_ptr<ConsoleChannelView> view) : view_(std::move(view)) {}

  const std::shared_ptr<ConsoleChannelView>& view() const { return view_; }
  ConsoleChannelSubscriber subscribe() const;

  // None while no console session is up.
  std::optional<ConsoleSnapshot> snapshot() const;

  // Runs `change` on the session slot under the lock (start, rename); the
  // active flag follows whether a session is left in it.
  template <typename Change>
  auto change(Change&& change) {
    std::lock_guard lock(mutex_);
    struct Mark {
      ConsoleSessionCell& cell;
      ~Mark() { cell.active_->store(cell.session_ != nullptr, std::memory_order_release); }
    } mark{*this};
    return change(session_);
  }
  // Takes the session out, to be released outside the lock (at stop).
  std::unique_ptr<registry::ConsoleSession> take();

  // Set while a console session is up.
  std::shared_ptr<const std::atomic<bool>> active() const { return active_; }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<registry::ConsoleSession> session_;
  std::shared_ptr<ConsoleChannelView> view_;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
};

// Pushes a console reply's frames into the console terminal's queue as one
// item, so that the view shows them; an empty list pushes nothing. A refusal
// writes "BRELLIX_CONSOLE_REPLY_DEGRADED route=<label> reason=<full|closed>
// frames=<n>" and drops the frames.
void forward_console_reply(const registry::TerminalEgress& egress, registry::EncodedFrames frames,
                           std::string_view route);

}  // namespace brellix::console_channel_view
