#include "runtime/buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace brellix::runtime {

// Lock: `mutex` guards everything but `start_read`, which is set once and
// called without the lock (a read may complete on another thread at once).
// Retained bytes are buffer[begin, end); a retained error is reported after
// them.
struct BufferedReader::State {
  StartRead start_read;
  std::mutex mutex;
  std::vector<std::byte> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<boost::system::error_code> error;
  bool in_flight = false;
  Waker waker;
};

BufferedReader::BufferedReader(StartRead start_read, std::size_t chunk_size)
    : state_(std::make_shared<State>()) {
  state_->start_read = std::move(start_read);
  state_->buffer.resize(std::max<std::size_t>(chunk_size, 1));
}

bool BufferedReader::read_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t BufferedReader::retained() const {
  std::lock_guard lock(state_->mutex);
  return state_->end - state_->begin;
}

std::optional<ReadResult> BufferedReader::Source::try_take() {
  auto& state = *reader_->state_;
  std::lock_guard lock(state.mutex);
  if (state.end > state.begin && !into_.empty()) {
    std::size_t count = std::min(into_.size(), state.end - state.begin);
    std::memcpy(into_.data(), state.buffer.data() + state.begin, count);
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
  std::size_t want = 0;
  {
    std::lock_guard lock(state->mutex);
    state->waker = waker;
    armed_ = true;
    if (state->in_flight || state->end > state->begin || state->error || into_.empty()) return;
    state->in_flight = true;
    state->begin = state->end = 0;
    want = std::min(into_.size(), state->buffer.size());
  }
  std::span<std::byte> target(state->buffer.data(), want);
  state->start_read(target, [state](const boost::system::error_code& error, std::size_t bytes) {
    std::lock_guard lock(state->mutex);
    state->in_flight = false;
    state->begin = 0;
    state->end = bytes;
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
