#include "runtime/buffered_reader.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace brellix::runtime {

// Lock: `mutex` guards everything but `start_read`, `wait` and `chunk_size`,
// which are set once; `start_read` and `wait.start` are called without the
// lock (a read may complete on another thread at once). Retained bytes are
// buffer[begin, end); a retained error is reported after them. The buffer is
// the chunk-sized block or the small buffer of a quiet read, and none at all
// while a quiet read waits for readability. Once the stream is readable
// (`readable`), the reader's owner reads it, under the lock, when it next
// takes: the stream is then certainly alive, which a completion running
// after the owner closed it could not know. A read writes its target only
// while `in_flight` or in that take, and a read starts only when nothing is
// retained, so a view handed out by `take` stays intact until the next arm.
struct BufferedReader::State {
  StartRead start_read;
  ReadinessWait wait;
  std::size_t chunk_size = 1;
  std::mutex mutex;
  std::unique_ptr<std::byte[]> buffer;
  std::size_t size = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<boost::system::error_code> error;
  bool in_flight = false;
  // The last read filled its whole target.
  bool filled = false;
  // A readability wait ended: up to `readable_bytes` may be read at once.
  bool readable = false;
  std::size_t readable_bytes = 0;
  Waker waker;

  bool waits_for_readability() const { return static_cast<bool>(wait.start); }

  // A buffer of `wanted` bytes, reusing the one held when it is that size.
  std::byte* take_buffer(std::size_t wanted) {
    if (!buffer || size != wanted) {
      buffer = std::make_unique_for_overwrite<std::byte[]>(wanted);
      size = wanted;
    }
    return buffer.get();
  }
  void drop_buffer() {
    buffer.reset();
    size = 0;
  }

  // Under the lock: a read of `bytes` (or its error) ended.
  void completed(const boost::system::error_code& read_error, std::size_t bytes, std::size_t asked) {
    in_flight = false;
    begin = 0;
    end = bytes;
    filled = !read_error && bytes == asked;
    if (read_error) error = read_error;
    if (bytes == 0) drop_buffer();
  }

  // Under the lock, by the owner: reads a readable stream into a buffer taken
  // now. A wake that finds nothing leaves nothing retained; the next arm
  // waits again.
  void read_if_readable() {
    if (!readable) return;
    readable = false;
    boost::system::error_code read_error;
    std::byte* target = take_buffer(readable_bytes);
    std::size_t bytes = wait.read_now(std::span<std::byte>(target, readable_bytes), read_error);
    if (read_error == boost::asio::error::would_block || read_error == boost::asio::error::try_again) {
      drop_buffer();
      return;
    }
    completed(read_error, read_error ? 0 : bytes, readable_bytes);
  }

  // Starts a readability wait; `asked` is the most the read that follows it
  // takes.
  static void start_readiness_wait(const std::shared_ptr<State>& state, std::size_t asked);
};

BufferedReader::BufferedReader(StartRead start_read, std::size_t chunk_size)
    : BufferedReader(std::move(start_read), ReadinessWait{}, chunk_size) {}

BufferedReader::BufferedReader(StartRead start_read, ReadinessWait wait, std::size_t chunk_size)
    : state_(std::make_shared<State>()) {
  state_->start_read = std::move(start_read);
  if (wait.start && wait.read_now) state_->wait = std::move(wait);
  state_->chunk_size = std::max<std::size_t>(chunk_size, 1);
}

bool BufferedReader::read_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t BufferedReader::retained() const {
  std::lock_guard lock(state_->mutex);
  // Bytes a finished readability wait announced count as read.
  state_->read_if_readable();
  return state_->end - state_->begin;
}

bool BufferedReader::holds_block() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer != nullptr && state_->size == state_->chunk_size &&
         state_->chunk_size > kQuietReadBytes;
}

bool BufferedReader::holds_buffer() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer != nullptr;
}

std::optional<TakenBytes> BufferedReader::take(std::size_t max) {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  state.read_if_readable();
  if (state.end > state.begin && max > 0) {
    std::size_t count = std::min(max, state.end - state.begin);
    TakenBytes taken{{}, std::span<const std::byte>(state.buffer.get() + state.begin, count)};
    state.begin += count;
    return taken;
  }
  if (state.error && state.end == state.begin) {
    TakenBytes taken{*state.error, {}};
    state.error.reset();
    return taken;
  }
  return std::nullopt;
}

std::optional<ReadResult> BufferedReader::Source::try_take() {
  auto& state = *reader_->state_;
  std::lock_guard lock(state.mutex);
  state.read_if_readable();
  if (state.end > state.begin && !into_.empty()) {
    std::size_t count = std::min(into_.size(), state.end - state.begin);
    std::memcpy(into_.data(), state.buffer.get() + state.begin, count);
    state.begin += count;
    return ReadResult{{}, count};
  }
  if (state.error && state.end == state.begin) {
    ReadResult result{*state.error, 0};
    state.error.reset();
    return result;
  }
  return std::nullopt;
}

void BufferedReader::State::start_readiness_wait(const std::shared_ptr<State>& state, std::size_t asked) {
  state->wait.start([state, asked](const boost::system::error_code& wait_error, std::size_t) {
    std::lock_guard lock(state->mutex);
    if (wait_error) {
      state->completed(wait_error, 0, asked);
    } else {
      state->in_flight = false;
      state->readable = true;
      state->readable_bytes = asked;
    }
    if (state->waker) state->waker->wake();
  });
}

void BufferedReader::Source::arm(const Waker& waker) {
  auto state = reader_->state_;
  std::span<std::byte> target;
  bool wait_first = false;
  {
    std::lock_guard lock(state->mutex);
    state->waker = waker;
    armed_ = true;
    if (state->in_flight || state->readable || state->end > state->begin || state->error || want_ == 0) return;
    state->in_flight = true;
    state->begin = state->end = 0;
    // A burst is read in blocks; a read that may wait long takes the small
    // target, or none at all until its bytes are there, and the block goes
    // back.
    std::size_t capacity = std::min(state->chunk_size, kQuietReadBytes);
    if (state->filled && state->chunk_size > kQuietReadBytes) {
      capacity = state->chunk_size;
      target = std::span<std::byte>(state->take_buffer(capacity), std::min(want_, capacity));
    } else if (state->waits_for_readability()) {
      state->drop_buffer();
      wait_first = true;
      target = std::span<std::byte>(static_cast<std::byte*>(nullptr), std::min(want_, capacity));
    } else {
      target = std::span<std::byte>(state->take_buffer(capacity), std::min(want_, capacity));
    }
  }
  if (wait_first) {
    State::start_readiness_wait(state, target.size());
    return;
  }
  state->start_read(target, [state, asked = target.size()](const boost::system::error_code& error,
                                                           std::size_t bytes) {
    std::lock_guard lock(state->mutex);
    state->completed(error, bytes, asked);
    if (state->waker) state->waker->wake();
  });
}

void BufferedReader::Source::disarm() {
  if (!armed_) return;
  armed_ = false;
  std::lock_guard lock(reader_->state_->mutex);
  reader_->state_->waker.reset();
}

}  // namespace brellix::runtime
