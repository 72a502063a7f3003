// The state a buffered reader shares with its read in flight and its
// readiness wait, which hold it until they complete. Used by the reader's
// own source file (and by the tests' reader of it); nothing else needs it.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/buffered_reader.h"
#include "runtime/byte_lock.h"
#include "runtime/waker.h"

namespace brellix::runtime {

// Lock: `mutex` guards everything but `stream`, `readiness` and
// `chunk_size`, which are set once; the stream's `start_read` and
// `start_wait_readable` are called without the lock (a read may complete on
// another thread at once), while `read_now`, which never waits, runs under
// it, so that the reader's end (`detached`) cannot pass it. Retained bytes
// are data[begin, end), where `buffer` (the small one or the chunk-sized
// block, never both: see `is_block`); a retained error is reported after
// them. A read writes its target only while `in_flight`, and a read starts
// only when nothing is retained, so a view handed out by `take` stays intact
// until the next arm.
// Every session holds one for as long as it lives: the flags share a byte,
// one pointer holds whichever buffer is in use, the lock, held only around
// short steps, is a byte, and a retained error is kept as its value and
// category (a whole error code takes 24 bytes).
struct BufferedReader::State {
  ReadableStream* stream = nullptr;
  // The buffer reads go to, if any: the small one, or the chunk-sized block
  // while a burst is read (`is_block`).
  std::unique_ptr<std::byte[]> buffer;
  // Sizes within one buffer, which a chunk bounds: two bytes each (a chunk
  // is at most kMaxChunkBytes; a session's is 16 KiB).
  std::uint16_t chunk_size = 1;
  std::uint16_t begin = 0;
  std::uint16_t end = 0;
  // The size of the read in flight (or of the read a readiness wait makes).
  std::uint16_t asked = 0;
  // Reported once the retained bytes are taken; only while `has_error`.
  int error_value = 0;
  ByteLock mutex;
  // Set once, before the state is shared.
  bool readiness = false;
  // A bit each, in one byte: all of them are read and written under the
  // lock only.
  bool has_error : 1 = false;
  bool is_block : 1 = false;
  bool in_flight : 1 = false;
  // The last read filled its whole target.
  bool filled : 1 = false;
  // The reader is gone: a pending readiness wait no longer reads.
  bool detached : 1 = false;
  // A readiness wait was given `wait_room`; cleared once it is done.
  bool room_in_use : 1 = false;
  const boost::system::error_category* error_category = nullptr;
  Waker waker;
  // Where the stream may make a readiness wait (see ReadyWaitRoom): the
  // wait holds this state, so the room lasts as long as the wait.
  ReadableStream::ReadyWaitRoom wait_room;

  std::byte* data() const { return buffer.get(); }
  void drop_buffer() {
    buffer.reset();
    is_block = false;
  }

  // Under the lock: the end of a read of `bytes` (or of `error`); `finished`
  // records it, `completed` also wakes the waker.
  void finished(const boost::system::error_code& failure, std::size_t bytes);
  void completed(const boost::system::error_code& failure, std::size_t bytes);
  // Under the lock: the small buffer, taken if it is not held.
  std::byte* quiet_buffer();
  // Without the lock: one wait until the stream is readable, holding `state`.
  static void start_readiness_wait(const std::shared_ptr<State>& state);
  // The stream is readable: the small buffer is taken now and read at once.
  // Wakes no one (it may run under the stream's own lock): `readiness_done`
  // does, once the wait is over.
  static ReadableStream::ReadyRead read_ready(const std::shared_ptr<void>& owner);
  static void readiness_done(const std::shared_ptr<void>& owner, const boost::system::error_code& error);
  // The same, for the wait given `wait_room`, which is free again then.
  static void room_readiness_done(const std::shared_ptr<void>& owner, const boost::system::error_code& error);
};

}  // namespace brellix::runtime
