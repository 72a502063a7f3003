#include "runtime/buffered_reader.h"
#include "runtime/buffered_reader_state.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace brellix::runtime {

void BufferedReader::State::finished(const boost::system::error_code& failure, std::size_t bytes) {
  in_flight = false;
  begin = 0;
  end = static_cast<std::uint16_t>(bytes);
  filled = !failure && bytes == asked;
  if (failure) {
    error_value = failure.value();
    error_category = &failure.category();
    has_error = true;
  }
}

void BufferedReader::State::completed(const boost::system::error_code& failure, std::size_t bytes) {
  finished(failure, bytes);
  if (waker) waker->wake();
}

std::byte* BufferedReader::State::quiet_buffer() {
  if (!buffer || is_block) {
    buffer = std::make_unique_for_overwrite<std::byte[]>(kQuietReadBytes);
    is_block = false;
  }
  return buffer.get();
}

void BufferedReader::State::start_readiness_wait(const std::shared_ptr<State>& state) {
  ReadableStream::ReadyWaitRoom* room = nullptr;
  {
    std::lock_guard lock(state->mutex);
    if (!state->room_in_use) {
      state->room_in_use = true;
      room = &state->wait_room;
    }
  }
  static constexpr ReadableStream::ReadyCalls kInRoom{&State::read_ready, &State::room_readiness_done};
  static constexpr ReadableStream::ReadyCalls kApart{&State::read_ready, &State::readiness_done};
  state->stream->start_read_when_readable(state, room, room ? kInRoom : kApart);
}

ReadableStream::ReadyRead BufferedReader::State::read_ready(const std::shared_ptr<void>& owner) {
  using ReadyRead = ReadableStream::ReadyRead;
  auto& state = *static_cast<State*>(owner.get());
  std::lock_guard lock(state.mutex);
  if (state.detached || !state.in_flight) return ReadyRead::Done;
  std::byte* data = state.quiet_buffer();
  boost::system::error_code failure;
  std::size_t bytes = state.stream->read_now(std::span<std::byte>(data, state.asked), failure);
  if (failure == boost::asio::error::would_block || failure == boost::asio::error::try_again) {
    // Readable no more (or not yet): the wait goes on, holding nothing.
    state.drop_buffer();
    return ReadyRead::Waiting;
  }
  state.finished(failure, failure ? 0 : bytes);
  return !failure && bytes < state.asked ? ReadyRead::Drained : ReadyRead::Done;
}

void BufferedReader::State::readiness_done(const std::shared_ptr<void>& owner, const boost::system::error_code& error) {
  auto& state = *static_cast<State*>(owner.get());
  Waker woken;
  {
    std::lock_guard lock(state.mutex);
    if (state.detached) return;
    if (error) {
      // Ended before any read: the wait's own failure is the read's.
      if (state.in_flight) state.completed(error, 0);
      return;
    }
    // The read step kept what it read; wake whoever waits for it, unless it
    // was taken already (a read that ran inside the arming is seen at once)
    // and the next read is on its way.
    if (!state.in_flight && (state.end > state.begin || state.has_error)) woken = state.waker;
  }
  // Woken after the lock, from the readiness wait's own turn: a session on
  // this worker reads what came at once, not after every other handler
  // already queued.
  if (woken) woken->wake_here();
}

void BufferedReader::State::room_readiness_done(const std::shared_ptr<void>& owner,
                                                const boost::system::error_code& error) {
  {
    auto& state = *static_cast<State*>(owner.get());
    std::lock_guard lock(state.mutex);
    state.room_in_use = false;
  }
  readiness_done(owner, error);
}

void ReadableStream::start_read_when_readable(std::shared_ptr<void> owner, ReadyWaitRoom*, const ReadyCalls& calls) {
  start_wait_readable([this, owner = std::move(owner), calls = &calls](const boost::system::error_code& error) mutable {
    if (error) {
      calls->done(owner, error);
      return;
    }
    if (calls->step(owner) == ReadyRead::Waiting) {
      start_read_when_readable(std::move(owner), nullptr, *calls);
      return;
    }
    calls->done(owner, {});
  });
}

BufferedReader::StateRoom::StateRoom() { std::construct_at(reinterpret_cast<State*>(bytes_)); }

BufferedReader::StateRoom::~StateRoom() { std::destroy_at(std::launder(reinterpret_cast<State*>(bytes_))); }

BufferedReader::BufferedReader(ReadableStream& stream, std::size_t chunk_size, std::shared_ptr<StateRoom> room)
    : state_(room, std::launder(reinterpret_cast<State*>(room->bytes_))) {
  // Every session keeps one in its block.
  static_assert(sizeof(State) <= StateRoom::kBytes && alignof(State) <= alignof(void*));
  state_->stream = &stream;
  state_->readiness = stream.waits_for_readable();
  state_->chunk_size = static_cast<std::uint16_t>(std::clamp<std::size_t>(chunk_size, 1, kMaxChunkBytes));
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

std::optional<TakenBytes> BufferedReader::take(std::size_t max) {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.end > state.begin && max > 0) {
    std::size_t count = std::min<std::size_t>(max, state.end - state.begin);
    TakenBytes taken{{}, std::span<const std::byte>(state.data() + state.begin, count)};
    state.begin = static_cast<std::uint16_t>(state.begin + count);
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
    state->asked = static_cast<std::uint16_t>(std::min<std::size_t>(want_, capacity));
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
