#include "console_channel_view/console_session_cell.h"

#include "observability/event_line.h"

namespace brellix::console_channel_view {

ConsoleChannelSubscriber ConsoleSessionCell::subscribe() const {
  std::lock_guard lock(mutex_);
  return view_->subscribe();
}

std::optional<ConsoleSnapshot> ConsoleSessionCell::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  const auto& terminal = session_->terminal();
  return ConsoleSnapshot{session_->key(), terminal.identity().nick.str(), terminal.identity().level,
                         terminal.identity().encoding, terminal.egress};
}

std::unique_ptr<registry::ConsoleSession> ConsoleSessionCell::take() {
  std::lock_guard lock(mutex_);
  active_->store(false, std::memory_order_release);
  return std::move(session_);
}

void forward_console_reply(const registry::TerminalEgress& egress, registry::EncodedFrames frames,
                           std::string_view route) {
  if (frames.empty()) return;
  const std::size_t count = frames.size();
  const auto outcome = registry::push_outbound(egress, registry::OutboundItem(registry::FramesItem{std::move(frames)}));
  if (outcome == registry::PushOutcome::Queued) return;
  observability::write_event_line("BRELLIX_CONSOLE_REPLY_DEGRADED route={} reason={} frames={}", route,
                                  outcome == registry::PushOutcome::Full ? "full" : "closed", count);
}

}  // namespace brellix::console_channel_view
