#include "session/direct_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/frame.h"
#include "registry/terminal_egress.h"
#include "session/context.h"

namespace brellix::session {

namespace {

// More frames than this in one item take the queued path (a private message
// or a channel line is one; an output batch gathers up to this many).
constexpr std::size_t kMaxDirectFrames = registry::kMaxBatchedFrames;
static_assert(kMaxDirectFrames <= DirectWriter::kMaxGatheredFrames);
// Every idle plain session keeps its writer: with the allocator's word it
// stays within 64 bytes.
static_assert(sizeof(DirectWriter) <= 40, "the direct writer outgrew its room");

}  // namespace

runtime::DirectTake DirectWriter::take_direct(registry::OutboundItem& item) {
  auto* frames_item = std::get_if<registry::FramesItem>(&item);
  if (frames_item == nullptr || rest_) return runtime::DirectTake::Refused;
  const auto& frames = frames_item->frames;
  if (frames.empty() || frames.size() > kMaxDirectFrames) return runtime::DirectTake::Refused;
  std::array<const protocol::SharedBytes*, kMaxDirectFrames> views{};
  for (std::size_t i = 0; i < frames.size(); ++i) views[i] = &frames[i];
  const auto taken = send_frames(std::span(views.data(), frames.size()));
  if (taken != runtime::DirectTake::TakenWithRest) return taken;
  // The marker wakes the session, which writes the rest before anything
  // else. Taking it gives its cost back, so it is charged, as a notice: the
  // socket already holds the start of its frames, so it is never refused.
  item = registry::BarrierItem{};
  (void)budget().try_charge(registry::outbound_item_cost(item), registry::OutboundClass::Notice);
  return taken;
}

runtime::DirectTake DirectWriter::send_gathered(std::span<const registry::OutboundItem> items) {
  if (rest_) return runtime::DirectTake::Refused;
  std::array<const protocol::SharedBytes*, kMaxGatheredFrames> views{};
  std::size_t count = 0;
  for (const auto& item : items) {
    const auto* frames_item = std::get_if<registry::FramesItem>(&item);
    if (frames_item == nullptr || frames_item->frames.size() > kMaxGatheredFrames - count) {
      return runtime::DirectTake::Refused;
    }
    for (const auto& frame : frames_item->frames) views[count++] = &frame;
  }
  if (count == 0) return runtime::DirectTake::Refused;
  return send_frames(std::span(views.data(), count));
}

runtime::DirectTake DirectWriter::send_frames(std::span<const protocol::SharedBytes* const> frames) {
  // Only whole frames within the client's payload limit: anything else goes
  // through the frame writer's filter and its event lines.
  std::array<iovec, kMaxGatheredFrames> parts{};
  std::size_t total = 0;
  std::optional<protocol::SplitFrame> last;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::string_view cursor = frames[i]->view();
    if (cursor.empty()) return runtime::DirectTake::Refused;
    while (!cursor.empty()) {
      auto frame = protocol::split_frame(cursor);
      if (!frame || frame->payload.size() > payload_limit_) return runtime::DirectTake::Refused;
      last = frame;
    }
    parts[i].iov_base = const_cast<std::uint8_t*>(frames[i]->span().data());
    parts[i].iov_len = frames[i]->size();
    total += frames[i]->size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = frames.size();
  const ssize_t sent = ::sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  // Would wait, or failed: the session's own write meets the same state and
  // reports it as it always does.
  if (sent <= 0) return runtime::DirectTake::Refused;
  const auto written = static_cast<std::size_t>(sent);
  const SessionServices& services = this->services();
  if (auto* const sent_bytes = services.sent_bytes.get()) {
    std::uint64_t current = sent_bytes->load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do {
      next = current + written < current ? ~std::uint64_t{0} : current + written;
    } while (!sent_bytes->compare_exchange_weak(current, next, std::memory_order_relaxed));
  }
  last_sent_type_ = last->message_type;
  last_sent_payload_bytes_ = static_cast<std::uint32_t>(last->payload.size());
  last_sent_at_ = services.clock->now();
  has_last_sent_ = true;
  if (written == total) return runtime::DirectTake::Taken;
  std::string rest;
  rest.reserve(total - written);
  std::size_t skip = written;
  for (const auto* frame : frames) {
    std::string_view bytes = frame->view();
    if (skip >= bytes.size()) {
      skip -= bytes.size();
      continue;
    }
    rest.append(bytes.substr(skip));
    skip = 0;
  }
  rest_ = std::make_unique<protocol::SharedBytes>(protocol::SharedBytes::copy_of(rest));
  return runtime::DirectTake::TakenWithRest;
}

std::optional<protocol::SharedBytes> DirectWriter::take_rest() {
  if (!rest_) return std::nullopt;
  auto rest = std::move(rest_);
  return std::move(*rest);
}

std::optional<DirectlySent> DirectWriter::take_last_sent() {
  if (!std::exchange(has_last_sent_, false)) return std::nullopt;
  return DirectlySent{last_sent_type_, last_sent_payload_bytes_, last_sent_at_};
}

}  // namespace brellix::session
