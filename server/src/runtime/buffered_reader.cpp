#include "runtime/buffered_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace brellix::runtime {

// Lock: `mutex` guards everything but `start_read` and `chunk_size`, which
// are set once; `start_read` is called without the lock (a read may complete
// on another thread at once). Retained bytes are data[begin, end), where
// `data` is `quiet` or `block`; a retained error is reported after them. A
// read writes its target only while `in_flight`, and a read starts only when
// nothing is retained, so a view handed out by `take` stays intact until the
// next arm.
struct BufferedReader::State {
  StartRead start_read;
  std::size_t chunk_size = 1;
  std::mutex mutex;
  std::array<std::byte, kQuietReadBytes> quiet{};
  std::unique_ptr<std::byte[]> block;
  std::byte* data = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<boost::system::error_code> error;
  bool in_flight = false;
  // The last read filled its whole target.
  bool filled = false;
  Waker waker;
};

BufferedReader::BufferedReader(StartRead start_read, std::size_t chunk_size)
    : state_(std::make_shared<State>()) {
  state_->start_read = std::move(start_read);
  state_->chunk_size = std::max<std::size_t>(chunk_size, 1);
  state_->data = state_->quiet.data();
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
  return state_->block != nullptr;
}

std::optional<TakenBytes> BufferedReader::take(std::size_t max) {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.end > state.begin && max > 0) {
    std::size_t count = std::min(max, state.end - state.begin);
    TakenBytes taken{{}, std::span<const std::byte>(state.data + state.begin, count)};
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
  if (state.end > state.begin && !into_.empty()) {
    std::size_t count = std::min(into_.size(), state.end - state.begin);
    std::memcpy(into_.data(), state.data + state.begin, count);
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

void BufferedReader::Source::arm(const Waker& waker) {
  auto state = reader_->state_;
  std::span<std::byte> target;
  {
    std::lock_guard lock(state->mutex);
    state->waker = waker;
    armed_ = true;
    if (state->in_flight || state->end > state->begin || state->error || want_ == 0) return;
    state->in_flight = true;
    state->begin = state->end = 0;
    // A burst is read in blocks; a read that may wait long takes the small
    // inline target, and the block goes back.
    std::size_t capacity = std::min(state->chunk_size, state->quiet.size());
    if (state->filled && state->chunk_size > state->quiet.size()) {
      if (!state->block) state->block = std::make_unique_for_overwrite<std::byte[]>(state->chunk_size);
      state->data = state->block.get();
      capacity = state->chunk_size;
    } else {
      state->block.reset();
      state->data = state->quiet.data();
    }
    target = std::span<std::byte>(state->data, std::min(want_, capacity));
  }
  state->start_read(target, [state, asked = target.size()](const boost::system::error_code& error,
                                                           std::size_t bytes) {
    std::lock_guard lock(state->mutex);
    state->in_flight = false;
    state->begin = 0;
    state->end = bytes;
    state->filled = !error && bytes == asked;
    if (error) state->error = error;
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
