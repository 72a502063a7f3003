#include "runtime/buffered_reader.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "runtime/byte_lock.h"

namespace brellix::runtime {

// The operations given as functions, as a stream of their own.
class FunctionStream final : public ReadableStream {
 public:
  FunctionStream(BufferedReader::StartRead start_read, BufferedReader::Readiness readiness)
      : start_read_(std::move(start_read)), readiness_(std::move(readiness)) {}
  void start_read(std::span<std::byte> into, Completion done) override { start_read_(into, std::move(done)); }
  bool waits_for_readable() const override { return static_cast<bool>(readiness_.start_wait); }
  void start_wait_readable(WaitCompletion done) override { readiness_.start_wait(std::move(done)); }
  std::size_t read_now(std::span<std::byte> into, boost::system::error_code& error) override {
    return readiness_.read_now(into, error);
  }

 private:
  BufferedReader::StartRead start_read_;
  BufferedReader::Readiness readiness_;
};

// Lock: `mutex` guards everything but `stream`, `owns_stream`, `readiness`
// and `chunk_size`, which are set once; the stream's `start_read` and
// `start_wait_readable` are called
// without the lock (a read may complete on another thread at once), while
// `read_now`, which never waits, runs under it, so that the reader's end
// (`detached`) cannot pass it. Retained bytes are data[begin, end), where
// `buffer` (the small one or the chunk-sized block, never both: see
// `is_block`); a retained error is reported after them. A
// read writes its target only while `in_flight`, and a read starts only when
// nothing is retained, so a view handed out by `take` stays intact until the
// next arm.
// Every session holds one for as long as it lives: the flags share a word,
// one pointer holds whichever buffer is in use, the lock, held only around
// short steps, is a byte, and a retained error is kept as its value and
// category (a whole error code takes 24 bytes).
struct BufferedReader::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (owns_stream) delete stream;
  }

  // Owned when the reader was given functions (see `owns_stream`).
  ReadableStream* stream = nullptr;
  // The buffer reads go to, if any: the small one, or the chunk-sized block
  // while a burst is read (`is_block`).
  std::unique_ptr<std::byte[]> buffer;
  // Sizes within one buffer, which a chunk bounds: four bytes each.
  std::uint32_t chunk_size = 1;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  // The size of the read in flight (or of the read a readiness wait makes).
  std::uint32_t asked = 0;
  // Reported once the retained bytes are taken; only while `has_error`.
  int error_value = 0;
  ByteLock mutex;
  // The stream is the functions' own, made by the reader.
  bool owns_stream = false;
  bool has_error = false;
  bool readiness = false;
  bool is_block = false;
  bool in_flight = false;
  // The last read filled its whole target.
  bool filled = false;
  // The reader is gone: a pending readiness wait no longer reads.
  bool detached = false;
  const boost::system::error_category* error_category = nullptr;
  Waker waker;

  std::byte* data() const { return buffer.get(); }
  void drop_buffer() {
    buffer.reset();
    is_block = false;
  }

  // Under the lock: the end of a read of `bytes` (or of `error`).
  void completed(const boost::system::error_code& failure, std::size_t bytes) {
    in_flight = false;
    begin = 0;
    end = static_cast<std::uint32_t>(bytes);
    filled = !failure && bytes == asked;
    if (failure) {
      error_value = failure.value();
      error_category = &failure.category();
      has_error = true;
    }
    if (waker) waker->wake();
  }

  std::byte* quiet_buffer() {
    if (!buffer || is_block) {
      buffer = std::make_unique_for_overwrite<std::byte[]>(kQuietReadBytes);
      is_block = false;
    }
    return buffer.get();
  }

  static void start_readiness_wait(const std::shared_ptr<State>& state) {
    state->stream->start_wait_readable_held(state, [](const std::shared_ptr<void>& owner,
                                                      const boost::system::error_code& error) {
      on_readable(std::static_pointer_cast<State>(owner), error);
    });
  }

  // The stream is readable: the small buffer is taken now and read at once.
  static void on_readable(const std::shared_ptr<State>& state, const boost::system::error_code& error) {
    std::unique_lock lock(state->mutex);
    if (state->detached) return;
    if (error) {
      state->completed(error, 0);
      return;
    }
    std::byte* data = state->quiet_buffer();
    boost::system::error_code failure;
    std::size_t bytes = state->stream->read_now(std::span<std::byte>(data, state->asked), failure);
    if (failure == boost::asio::error::would_block || failure == boost::asio::error::try_again) {
      // Readable no more (or not yet): wait again, holding nothing.
      state->drop_buffer();
      lock.unlock();
      start_readiness_wait(state);
      return;
    }
    state->completed(failure, failure ? 0 : bytes);
  }
};

BufferedReader::BufferedReader(StartRead start_read, std::size_t chunk_size)
    : BufferedReader(std::move(start_read), Readiness{}, chunk_size) {}

BufferedReader::BufferedReader(StartRead start_read, Readiness readiness, std::size_t chunk_size)
    : state_(std::make_shared<State>()) {
  state_->stream = std::make_unique<FunctionStream>(std::move(start_read), std::move(readiness)).release();
  state_->owns_stream = true;
  state_->readiness = state_->stream->waits_for_readable();
  state_->chunk_size = static_cast<std::uint32_t>(std::clamp<std::size_t>(chunk_size, 1, UINT32_MAX));
}

BufferedReader::BufferedReader(ReadableStream& stream, std::size_t chunk_size) : state_(std::make_shared<State>()) {
  // With its count, in the allocator's 96-byte block class: every session keeps one.
  static_assert(sizeof(State) <= 72, "the reader state outgrew its block class");
  state_->stream = &stream;
  state_->readiness = stream.waits_for_readable();
  state_->chunk_size = static_cast<std::uint32_t>(std::clamp<std::size_t>(chunk_size, 1, UINT32_MAX));
}

BufferedReader::~BufferedReader() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
  state_->waker.reset();
}

bool BufferedReader::read_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t BufferedReader::retained() const {
  std::lock_guard lock(state_->mutex);
  return state_->end - state_->begin;
}

bool BufferedReader::holds_block() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer != nullptr && state_->is_block;
}

bool BufferedReader::holds_buffer() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer != nullptr;
}

std::optional<TakenBytes> BufferedReader::take(std::size_t max) {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.end > state.begin && max > 0) {
    std::size_t count = std::min<std::size_t>(max, state.end - state.begin);
    TakenBytes taken{{}, std::span<const std::byte>(state.data() + state.begin, count)};
    state.begin += static_cast<std::uint32_t>(count);
    return taken;
  }
  if (state.has_error && state.end == state.begin) {
    TakenBytes taken{boost::system::error_code(state.error_value, *state.error_category), {}};
    state.has_error = false;
    return taken;
  }
  return std::nullopt;
}

void BufferedReader::Arm::arm(const Waker& waker) {
  auto state = reader_->state_;
  std::span<std::byte> target;
  bool wait_readable = false;
  {
    std::lock_guard lock(state->mutex);
    state->waker = waker;
    armed_ = true;
    if (state->in_flight || state->end > state->begin || state->has_error || want_ == 0) return;
    state->in_flight = true;
    state->begin = state->end = 0;
    // A burst is read in blocks; a read that may wait long takes the small
    // target, or none at all when the stream can wait for readiness, and
    // the block goes back.
    std::size_t capacity = std::min<std::size_t>(state->chunk_size, kQuietReadBytes);
    if (state->filled && state->chunk_size > kQuietReadBytes) {
      if (!state->buffer || !state->is_block) {
        state->buffer = std::make_unique_for_overwrite<std::byte[]>(state->chunk_size);
        state->is_block = true;
      }
      capacity = state->chunk_size;
    } else if (state->readiness) {
      state->drop_buffer();
      wait_readable = true;
    } else {
      (void)state->quiet_buffer();
    }
    state->asked = static_cast<std::uint32_t>(std::min(want_, capacity));
    if (!wait_readable) target = std::span<std::byte>(state->data(), state->asked);
  }
  if (wait_readable) {
    State::start_readiness_wait(state);
    return;
  }
  state->stream->start_read(target, [state](const boost::system::error_code& error, std::size_t bytes) {
    std::lock_guard lock(state->mutex);
    state->completed(error, bytes);
  });
}

void BufferedReader::Arm::disarm() {
  if (!armed_) return;
  armed_ = false;
  std::lock_guard lock(reader_->state_->mutex);
  reader_->state_->waker.reset();
}

}  // namespace brellix::runtime
