// A socket-read source for biased selects that loses nothing: a read that
// completed while another branch of the wait won keeps its bytes here until
// the next wait takes them. At most one read is in flight; it is started
// when a wait arms the source and nothing is retained, and it stays in flight
// (it is not cancelled) when the wait ends another way.
// A read waiting on a quiet stream targets a small buffer; the chunk-sized
// block is taken only after a read filled its whole target (more is likely
// waiting) and given back once a read falls short again, so an idle
// connection holds no block. A stream that can wait until it is readable (a
// socket) holds no buffer at all while quiet: the small buffer is taken when
// bytes arrive and read at once, and given back at the next quiet wait.
// Owned by one task. The stream must outlive any read in flight: close the
// stream (which completes the read as aborted) before destroying it.
#pragma once

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "runtime/select.h"
#include "runtime/waker.h"

namespace brellix::runtime {

// The outcome of one stream operation: the bytes it moved, or the stream's
// error (end of stream: boost::asio::error::eof).
struct ReadResult {
  boost::system::error_code error;
  std::size_t bytes = 0;
};

// The outcome of one take without a copy: a view of retained bytes, valid
// until the reader is next armed, or the stream's error with no bytes.
struct TakenBytes {
  boost::system::error_code error;
  std::span<const std::byte> bytes;
};

// What a reader reads from: one asynchronous read at a time, and, for a
// stream that waits_for_readable, a wait until it is readable and a read
// that never waits. Every `done` runs later, on any thread, never inside
// the call.
class ReadableStream {
 public:
  using Completion = std::function<void(const boost::system::error_code&, std::size_t)>;
  using WaitCompletion = std::function<void(const boost::system::error_code&)>;

  virtual ~ReadableStream() = default;

  // One read of up to `into.size()` bytes.
  virtual void start_read(std::span<std::byte> into, Completion done) = 0;
  // Whether the stream can wait until it is readable without a buffer; a
  // stream that cannot is read through start_read only.
  virtual bool waits_for_readable() const { return false; }
  // Only where waits_for_readable: one wait until the stream has bytes to
  // read (or failed).
  virtual void start_wait_readable(WaitCompletion done) { (void)done; }
  // What the read step of a readiness wait found (see start_read_when_readable).
  enum class ReadyRead : std::uint8_t {
    // Nothing to read after all: the wait goes on.
    Waiting,
    // The wait is over: bytes or the stream's error were taken (or there
    // was no one left to take them).
    Done,
    // Over, and the read fell short of its target: the stream held no more.
    Drained,
  };
  using ReadyStep = ReadyRead (*)(const std::shared_ptr<void>& owner);
  using HeldWaitDone = void (*)(const std::shared_ptr<void>& owner, const boost::system::error_code& error);
  // A readiness wait's step and end, given as one pair that lasts as long as
  // the program (a constant of the owner's), so that a wait keeps one word
  // for both: a quiet connection keeps its wait for as long as it is quiet.
  struct ReadyCalls {
    ReadyStep step;
    HeldWaitDone done;
  };
  // Room the owner of a readiness wait keeps for it, so that the wait
  // needs no block of its own: a quiet connection keeps its wait for as
  // long as it is quiet. The owner hands it to one wait at a time, and
  // takes it back once that wait's `done` has run; a wait started before
  // then (its read was taken and the next wait armed before its completion
  // ran) is given none.
  struct ReadyWaitRoom {
    static constexpr std::size_t kBytes = 96;
    alignas(void*) std::byte bytes[kBytes];
  };
  // Only where waits_for_readable: a wait until the stream is readable that
  // reads in the same step. `step(owner)` runs whenever the stream looks
  // readable and makes its read with read_now; it may run inside this call,
  // or on the thread that watches the stream, under that watcher's own lock:
  // it starts nothing on the stream and wakes no one. `calls.done(owner, error)`
  // runs once at the end, later and outside any such lock (`error`: the wait
  // failed, or was aborted, before a step ended it). `owner` is held until
  // then, in the wait itself: no function object's block of its own, which
  // a quiet connection would keep for as long as it is quiet. `room`, when
  // given, is kept by `owner` and may hold the wait (see ReadyWaitRoom). A
  // stream told Drained knows it is empty until it next becomes readable,
  // so its next wait need not ask the system whether bytes came meanwhile.
  // By default, through start_wait_readable, without the room.
  virtual void start_read_when_readable(std::shared_ptr<void> owner, ReadyWaitRoom* room, const ReadyCalls& calls);
  // Only where waits_for_readable: reads what the stream holds now, without
  // waiting (would_block when it holds nothing).
  virtual std::size_t read_now(std::span<std::byte> into, boost::system::error_code& error) {
    (void)into;
    error = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
    return 0;
  }
};

class BufferedReader {
 public:
  // A read that waits on a quiet stream asks for at most this many bytes.
  static constexpr std::size_t kQuietReadBytes = 256;
  // The most one read asks for, whatever chunk the reader was given.
  static constexpr std::size_t kMaxChunkBytes = UINT16_MAX;

  // Room for a reader's state: a block of its own
  // (std::make_shared<StateRoom>()), or a part of a block its owner keeps
  // for other parts too, so that the state takes no block and count of its
  // own. The reader holds a handle into the block, and the state lasts as
  // long as the block (the reader's waits hold the handle).
  class StateRoom {
   public:
    StateRoom();
    StateRoom(const StateRoom&) = delete;
    StateRoom& operator=(const StateRoom&) = delete;
    ~StateRoom();

    // The state's size; checked where the state is defined.
    static constexpr std::size_t kBytes = 152;

   private:
    friend class BufferedReader;
    alignas(void*) std::byte bytes_[kBytes];
  };
  // Reads `stream`, waiting for readiness when the stream can, with its
  // state in `room`, which no other reader uses; `chunk_size` is the most one
  // read asks for. The stream outlives the reader and every read and wait the
  // reader started (a wait that completes after the reader is gone reads
  // nothing). Holds no copy of the stream's operations: a quiet session's
  // reader keeps only its state.
  BufferedReader(ReadableStream& stream, std::size_t chunk_size, std::shared_ptr<StateRoom> room);
  BufferedReader(BufferedReader&&) noexcept = default;
  BufferedReader& operator=(BufferedReader&&) noexcept = default;
  // A readiness wait still pending then completes without reading.
  ~BufferedReader();

  // Arms the reader for one select: while armed, a read of at most `want`
  // bytes is in flight or its outcome is retained, and the waker is woken
  // when it completes. The arm's owner is the select source: it takes the
  // bytes with `take` (the session's input branch; QuietWaits arms it alone).
  class Arm {
   public:
    // A want beyond what one read takes (a chunk's size, at most 4 GiB) is that much.
    Arm(BufferedReader& reader, std::size_t want)
        : reader_(&reader), want_(static_cast<std::uint32_t>(std::min<std::size_t>(want, UINT32_MAX))) {}
    Arm(Arm&& other) noexcept
        : reader_(other.reader_), want_(other.want_), armed_(std::exchange(other.armed_, false)) {}
    ~Arm() { disarm(); }

    void arm(const Waker& waker);
    void disarm();
    // What the arm would read; 0 for an arm that reads nothing.
    std::size_t want() const { return want_; }

   private:
    // Four bytes, as the reader's sizes: every parked session keeps an arm.
    BufferedReader* reader_;
    std::uint32_t want_ = 0;
    bool armed_ = false;
  };

  // Up to `max` retained bytes (at least 1) without a copy, else the
  // stream's error once they are all taken, else nothing.
  std::optional<TakenBytes> take(std::size_t max);

  // The handle the reader holds its state by: a handle of the owner's block
  // when the state is in a room.
  std::shared_ptr<void> state_handle() const { return state_; }

  bool read_in_flight() const;
  // Bytes read from the stream and not yet taken.
  std::size_t retained() const;

 private:
  friend struct BufferedReaderTesting;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brellix::runtime
