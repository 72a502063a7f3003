// GCC 12's flow analysis takes the optional results of the biased waits
// (std::expected inside std::optional) for uninitialised; a false report in
// this file's coroutines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/engine.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "observability/event_line.h"
#include "protocol/frame.h"
#include "registry/terminal_egress.h"
#include "session/engine_parts.h"

// The client session's outbound writing: the queued and held items, the
// frame writer and the write a wait cut short. Runs on the session's own
// task, like the rest of the engine.

namespace brellix::session::detail {

// The write branch of the frame writer: the whole buffer is handed to the
// stream at once; the branch is ready when the stream reports the outcome.
struct WriteState {
  std::mutex mutex;
  bool done = false;
  boost::system::error_code error;
  std::size_t written = 0;
  runtime::Waker waker;
  SharedBytes bytes;  // kept alive until the stream is done with it
};

namespace {

class WriteSource {
 public:
  explicit WriteSource(std::shared_ptr<WriteState> state) : state_(std::move(state)) {}
  WriteSource(WriteSource&&) noexcept = default;
  ~WriteSource() { disarm(); }

  std::optional<runtime::ReadResult> try_take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) return std::nullopt;
    return runtime::ReadResult{state_->error, state_->written};
  }
  void arm(const runtime::Waker& waker) {
    std::lock_guard lock(state_->mutex);
    state_->waker = waker;
  }
  void disarm() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waker.reset();
  }

 private:
  std::shared_ptr<WriteState> state_;
};

}  // namespace

// ======================================================================
// Outbound writing

Awaitable<Step> Engine::flush_held_outbound() {
  Step step;
  // The tail of a direct send goes before everything else: it ends a frame
  // the client has begun to read.
  if (has_direct_rest()) step = co_await write_client_frame(*direct()->take_rest(), true);
  if (!c().outbound.has_held()) co_return step;
  // Items held during the writes join this part; it is dropped only when the
  // session parks quietly.
  auto& held = *c().outbound.held;
  while (!step && !held.items.empty()) {
    OutboundItem item = std::move(held.items.front());
    held.items.pop_front();
    std::uint64_t bytes = registry::outbound_item_cost(item);
    held.held_bytes = held.held_bytes > bytes ? held.held_bytes - bytes : 0;
    step = co_await write_item(std::move(item));
  }
  co_return step;
}

Awaitable<Step> Engine::write_outbound_item(OutboundItem item) {
  Step step;
  if (has_held_or_rest()) step = co_await flush_held_outbound();
  if (!step) step = co_await write_item(std::move(item));
  co_return step;
}

// The most bytes one gathered write carries.
constexpr std::size_t kGatherLimit = 64 * 1024;

Awaitable<Step> Engine::write_outbound_gathered(OutboundItem first) {
  Step step;
  if (has_held_or_rest()) step = co_await flush_held_outbound();
  std::optional<OutboundItem> after;
  // A compressing session writes item by item: its compressed runs stay as
  // they are without gathering.
  if (!step && !c().compression && std::holds_alternative<registry::FramesItem>(first)) {
    // A lone frame (the common case: one message to an idle reader) goes out
    // as it is; copying starts only once a second frame is there to join it.
    auto& first_frames = std::get<registry::FramesItem>(first).frames;
    std::optional<SharedBytes> lone;
    std::string gathered;
    if (first_frames.size() == 1) {
      lone = std::move(first_frames.front());
    } else {
      for (const auto& frame : first_frames) gathered.append(frame.view());
    }
    while ((lone ? lone->size() : gathered.size()) < kGatherLimit) {
      auto next = c().outbound.receiver.try_receive();
      if (!next) break;
      if (!std::holds_alternative<registry::FramesItem>(*next)) {
        after.emplace(std::move(*next));
        break;
      }
      if (lone) {
        gathered.append(lone->view());
        lone.reset();
      }
      for (const auto& frame : std::get<registry::FramesItem>(*next).frames) gathered.append(frame.view());
    }
    if (lone) {
      step = co_await write_client_frame(std::move(*lone));
    } else if (!gathered.empty()) {
      step = co_await write_client_frame(SharedBytes::copy_of(gathered));
    }
  } else if (!step) {
    after.emplace(std::move(first));
  }
  if (!step && after) step = co_await write_item(std::move(*after));
  co_return step;
}

Awaitable<Step> Engine::write_item(OutboundItem item) {
  Step step;
  if (auto* plain = std::get_if<registry::FramesItem>(&item)) {
    step = co_await write_frames(plain->frames);
  } else if (std::holds_alternative<registry::FramesThenCloseItem>(item) ||
             std::holds_alternative<registry::AddressedFramesItem>(item)) {
    bool then_close = std::holds_alternative<registry::FramesThenCloseItem>(item);
    const registry::SessionKey& key = then_close ? std::get<registry::FramesThenCloseItem>(item).key
                                                 : std::get<registry::AddressedFramesItem>(item).key;
    const registry::OpenFlag& flag = then_close ? std::get<registry::FramesThenCloseItem>(item).open_flag
                                                : std::get<registry::AddressedFramesItem>(item).open_flag;
    const registry::EncodedFrames& frames = then_close ? std::get<registry::FramesThenCloseItem>(item).frames
                                                       : std::get<registry::AddressedFramesItem>(item).frames;
    bool for_this = c().session_key() == key && flag && flag.get() == c().terminal_flag();
    if (!for_this) {
      if (then_close && c().registration) c().registration->clear_terminal_close_mark();
    } else if (!flag->load(std::memory_order_acquire)) {
      registry::signal_close(c().close_signal());
      step = close::Backpressure;
    } else {
      step = co_await write_frames(frames);
      if (!step && then_close) step = close::Shutdown;
    }
  } else if (auto* barrier = std::get_if<registry::BarrierItem>(&item)) {
    if (barrier->reply) c().waiter_parts().flush.push_back(std::move(*barrier->reply));
  } else if (auto* receipt = std::get_if<registry::FramesWithReceiptItem>(&item)) {
    // The receipt fires once the session has used more input than was
    // buffered when these frames went out: a client that answers a probe
    // written behind them has read them.
    std::uint64_t unconsumed = c().reader.retained() + c().decoder.buffered() +
                               (c().has_pushed_back() ? c().login->pushed_back->size() : 0) +
                               c().stream->decrypted_unread();
    step = co_await write_frames(receipt->frames);
    if (!step && receipt->reply) c().waiter_parts().receive.push_back({std::move(*receipt->reply), unconsumed});
  }
  co_return step;
}

Engine::DrainStart Engine::drain_if_queued(Step& step) {
  DrainStart start;
  if (has_held_or_rest()) {
    start.needed = true;
    return start;
  }
  auto item = c().outbound.receiver.try_receive();
  if (item) {
    start.needed = true;
    start.first.emplace(std::move(*item));
  } else if (item.error() == runtime::QueueError::Closed) {
    step = close::Io;
  }
  return start;
}

Awaitable<Step> Engine::drain_outbound(std::optional<OutboundItem> first) {
  Step step;
  if (first) {
    step = co_await write_outbound_item(std::move(*first));
  } else if (has_held_or_rest()) {
    step = co_await flush_held_outbound();
  }
  while (!step) {
    auto item = c().outbound.receiver.try_receive();
    if (!item) {
      if (item.error() == runtime::QueueError::Closed) step = close::Io;
      break;
    }
    step = co_await write_outbound_item(std::move(*item));
  }
  co_return step;
}

// How long a closing session goes on writing what was queued before its
// close signal; a client that reads nothing does not hold the close up.
constexpr std::chrono::seconds kCloseDrainLimit{5};

// A notice queued right before the close signal (a ghost kill's) reaches
// the client: what the queue holds when the session closes is written, in
// order, until a write fails, an item closes the session itself or the
// limit passes.
Awaitable<void> Engine::write_queued_before_close() {
  const runtime::SteadyTime drain_deadline = c().services->clock->now() + kCloseDrainLimit;
  rare_state().close_drain_deadline = drain_deadline;
  // Only what is queued now: producers that go on pushing do not keep a
  // closing session alive. A write may move later items into the held
  // list; those are written after the loop.
  std::size_t left = c().outbound.receiver.size();
  Step step;
  if (has_held_or_rest()) step = co_await flush_held_outbound();
  while (!step && left > 0 && c().services->clock->now() < drain_deadline) {
    auto item = c().outbound.receiver.try_receive();
    if (!item) break;
    --left;
    step = co_await write_outbound_item(std::move(*item));
  }
  if (!step && has_held_or_rest() && c().services->clock->now() < drain_deadline) (void)co_await flush_held_outbound();
  rare_state().close_drain_deadline.reset();
}

// ======================================================================
// Frame writer

Awaitable<Step> Engine::write_client_frame(SharedBytes bytes, bool rest) {
  using R = Outcome<runtime::ReadResult>;
  // The identity text is made only for the rare frames that are reported.
  if (!rest && has_oversize_or_tail(bytes, c().client_payload_limit())) {
    if (auto filtered =
            filter_oversize_frames(bytes, c().client_payload_limit(), c().rare_parts().oversize_types, label())) {
      bytes = std::move(*filtered);
    }
  }
  // A write cut short may still be under way: what follows it waits for
  // it, or the socket would take the later bytes first.
  Step step;
  if (has_pending_write()) step = co_await await_pending_write();
  if (!step && !bytes.empty()) {
    if (c().compression && !rest) {
      if (auto packed =
              compress_frame_runs(bytes, c().client_payload_limit(), c().services->values.compression_threshold)) {
        bytes = std::move(*packed);
      }
    }
    auto started = c().services->clock->now();
    // What the socket takes at once is written here; only the rest waits.
    const std::size_t sent_now = c().stream->try_write(bytes.span());
    std::optional<R> outcome;
    if (sent_now == bytes.size()) {
      outcome.emplace(runtime::ReadResult{{}, sent_now});
    } else {
      auto state = std::make_shared<WriteState>();
      state->bytes = bytes;
      c().stream->start_write(bytes.span().subspan(sent_now),
                             [state](const boost::system::error_code& error, std::size_t written) {
                               std::lock_guard lock(state->mutex);
                               state->done = true;
                               state->error = error;
                               state->written = written;
                               if (state->waker) state->waker->wake();
                             });
      auto written = runtime::branch(WriteSource(state), [](runtime::ReadResult result) -> std::optional<R> {
        return R(result);
      });
      auto wait = runtime::select(write_stop_branch<R>(), close_branch<R>(), std::move(written), held_branch<R>(),
                                  drain_deadline_branch<R>());
      outcome.emplace(co_await std::move(wait));
      // Cut short (the close signal, the stop, the drain deadline): the
      // stream goes on writing these bytes.
      if (!*outcome) rare_state().pending_write = state;
    }
    if (!*outcome) {
      step = outcome->error();
    } else if ((*outcome)->error) {
      step = classify_write_error((*outcome)->error) == StreamFailure::PeerClosed ? close::PeerClosed : close::Io;
    } else {
      add_saturating(c().services->sent_bytes, bytes.size());
      std::string_view cursor = rest ? std::string_view() : bytes.view();
      std::optional<protocol::SplitFrame> last;
      while (auto frame = protocol::split_frame(cursor)) last = frame;
      if (last) {
        c().activity.note_sent(last->message_type, c().services->clock->now(), last->payload.size());
      }
    }
    auto waited = c().services->clock->now() - started;
    if (!c().slow_write_reported && waited >= c().services->values.first_frame_timeout) {
      c().slow_write_reported = true;
      auto type = rest ? std::nullopt : last_whole_frame_type(bytes.view());
      observability::write_event_line(
          "BRELLIX_SLOW_WRITE {} message_type={} waited_ms={}", label(),
          type ? std::to_string(*type) : std::string("-"),
          std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    }
  }
  co_return step;
}

Awaitable<Step> Engine::await_pending_write() {
  using R = Outcome<runtime::ReadResult>;
  auto state = std::move(rare_->pending_write);
  rare_->pending_write.reset();
  auto written = runtime::branch(WriteSource(state), [](runtime::ReadResult result) -> std::optional<R> {
    return R(result);
  });
  auto wait = runtime::select(write_stop_branch<R>(), std::move(written), drain_deadline_branch<R>());
  auto outcome = co_await std::move(wait);
  Step step;
  if (!outcome) {
    step = outcome.error();
    rare_state().pending_write = std::move(state);
  } else if (outcome->error) {
    step = classify_write_error(outcome->error) == StreamFailure::PeerClosed ? close::PeerClosed : close::Io;
  } else {
    add_saturating(c().services->sent_bytes, state->bytes.size());
  }
  co_return step;
}

}  // namespace brellix::session::detail
