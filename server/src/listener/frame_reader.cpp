#include "listener/frame_reader.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>
#include <string_view>

#include "listener/operation_source.h"
#include "session/client_stream.h"

namespace brellix::listener {

namespace {

namespace asio = boost::asio;
using session::SessionCloseReason;

struct IoResult {
  boost::system::error_code error;
};

enum class WaitEnd : std::uint8_t { Done, Stopped, TimedOut };

struct Waited {
  WaitEnd end = WaitEnd::Done;
  IoResult io;
};

// Reads the buffer's bytes from `from` to its end. The buffer is shared
// with the operation, which may finish after the wait has gone.
OperationSource<IoResult> exact_read(Socket& socket, std::shared_ptr<std::vector<std::uint8_t>> buffer,
                                     std::size_t from = 0) {
  return OperationSource<IoResult>([&socket, buffer, from](OperationSource<IoResult>::Done done) {
    asio::async_read(socket, asio::buffer(buffer->data() + from, buffer->size() - from),
                     [buffer, done = std::move(done)](const boost::system::error_code& error, std::size_t) {
                       done(IoResult{error});
                     });
  });
}

// Reads into `buffer`, from `filled` on, what the kernel already holds of
// it, without waiting; `filled` counts what the buffer holds. False on a
// read error or the end of the stream (`error` says which).
bool read_held(Socket& socket, std::span<std::uint8_t> buffer, std::size_t& filled,
               boost::system::error_code& error) {
  while (filled < buffer.size()) {
    const ssize_t read = ::recv(socket.native_handle(), buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
    if (read > 0) {
      filled += static_cast<std::size_t>(read);
    } else if (read == 0) {
      error = asio::error::eof;
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else {
      error = boost::system::error_code(errno, asio::error::get_system_category());
      return false;
    }
  }
  return true;
}

OperationSource<IoResult> whole_write(Socket& socket, std::shared_ptr<std::vector<std::uint8_t>> buffer) {
  return OperationSource<IoResult>([&socket, buffer](OperationSource<IoResult>::Done done) {
    asio::async_write(socket, asio::buffer(buffer->data(), buffer->size()),
                      [buffer, done = std::move(done)](const boost::system::error_code& error, std::size_t) {
                        done(IoResult{error});
                      });
  });
}

// The stop signal first, then the deadline, then the operation. Callers
// name the operation before the co_await (GCC 12 destroys a temporary built
// inside a co_await expression twice).
// kept alive by: the scheduler or the test that owns the clock
runtime::Awaitable<Waited> await_io(OperationSource<IoResult> operation, runtime::Clock& clock,
                                    runtime::SteadyTime deadline, runtime::WatchReceiver<bool>* stop) {
  // A listener-less read (the link readers) watches a signal nobody raises.
  std::optional<std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>>> quiet;
  if (stop == nullptr) {
    quiet.emplace(runtime::make_watch(false));
    stop = &quiet->second;
  }
  runtime::WatchReceiver<bool>* watched = stop;
  auto stopped = runtime::branch(stop->changed_source(),
                                 [watched](std::expected<void, runtime::WatchError> change) -> std::optional<Waited> {
                                   if (!change || watched->borrow()) return Waited{WaitEnd::Stopped, {}};
                                   return std::nullopt;
                                 });
  auto timed_out = runtime::branch(runtime::deadline(clock, deadline),
                                   [](std::monostate) -> std::optional<Waited> { return Waited{WaitEnd::TimedOut, {}}; });
  auto finished = runtime::branch(std::move(operation),
                                  [](IoResult io) -> std::optional<Waited> { return Waited{WaitEnd::Done, io}; });
  auto wait = runtime::select(std::move(stopped), std::move(timed_out), std::move(finished));
  Waited waited = co_await std::move(wait);
  co_return waited;
}

SessionCloseReason read_failure(const boost::system::error_code& error) {
  if (error == asio::error::eof) return session::close::PeerClosed;
  return session::close::Io;
}

std::uint16_t big_endian_u16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint16_t little_endian_u16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

protocol::Message message_of(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
  return protocol::Message{type, protocol::SharedBytes::copy_of(std::string_view(
                                     reinterpret_cast<const char*>(payload.data()), payload.size()))};
}

// A payload buffer that is overwritten with zeros when the last holder
// (the read or the reader) lets it go: it may hold part of a credential.
std::shared_ptr<std::vector<std::uint8_t>> wiped_buffer(std::size_t length) {
  return std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(length),
                                                    [](std::vector<std::uint8_t>* buffer) {
                                                      std::fill(buffer->begin(), buffer->end(), std::uint8_t{0});
                                                      asm volatile("" : : "r"(buffer->data()) : "memory");
                                                      delete buffer;
                                                    });
}

struct LinkRead {
  WaitEnd end = WaitEnd::Done;
  bool too_long = false;
  boost::system::error_code error;
  protocol::Message message;
};

// Whether the stop signal has turned true or lost its sender since the
// receiver last looked (null: no signal).
bool stop_turned(runtime::WatchReceiver<bool>* stop) {
  if (stop == nullptr) return false;
  const auto changed = stop->has_changed();
  return !changed || (*changed && stop->borrow());
}

enum class AtOnce : std::uint8_t { Whole, Rest, Failed };

// Reads into `buffer`, from `filled` on, what the kernel already holds of
// it: Whole when that fills it, Failed on a read error or the end of the
// stream (`error` says which), else Rest, whose bytes are to be awaited.
// Nothing is read at once after the deadline or the stop signal (null:
// none), so the wait reports them as it would have.
AtOnce read_at_once(Socket& socket, std::span<std::uint8_t> buffer, std::size_t& filled,
                    boost::system::error_code& error, const runtime::Clock& clock, runtime::SteadyTime deadline,
                    runtime::WatchReceiver<bool>* stop) {
  if (clock.now() >= deadline || stop_turned(stop)) return AtOnce::Rest;
  if (!read_held(socket, buffer, filled, error)) return AtOnce::Failed;
  return filled == buffer.size() ? AtOnce::Whole : AtOnce::Rest;
}

// Reads the buffer from `from` to its end: what the kernel already holds at
// once (the frames of a client or a busy link mostly arrive whole), the
// rest awaited with the deadline and the stop signal (null: none).
// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<Waited> read_whole(Socket& socket, std::shared_ptr<std::vector<std::uint8_t>> buffer,
                                      // kept alive by: the scheduler or the test that owns the clock
                                      runtime::Clock& clock, runtime::SteadyTime deadline,
                                      // kept alive by: the caller, which owns the receiver and awaits this call
                                      runtime::WatchReceiver<bool>* stop, std::size_t from = 0) {
  Waited waited;
  std::size_t filled = from;
  if (read_at_once(socket, *buffer, filled, waited.io.error, clock, deadline, stop) != AtOnce::Rest) {
    co_return waited;
  }
  auto reading = exact_read(socket, buffer, filled);
  waited = co_await await_io(std::move(reading), clock, deadline, stop);
  co_return waited;
}

// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<LinkRead> read_link(Socket& socket, bool big_endian, std::size_t max_payload,
                                       // kept alive by: the scheduler or the test that owns the clock
                                       runtime::Clock& clock, runtime::SteadyTime deadline) {
  LinkRead outcome;
  auto header = std::make_shared<std::vector<std::uint8_t>>(protocol::kFrameHeaderSize);
  auto reading_header = read_whole(socket, header, clock, deadline, nullptr);
  Waited waited = co_await std::move(reading_header);
  if (waited.end != WaitEnd::Done || waited.io.error) {
    outcome.end = waited.end;
    outcome.error = waited.io.error ? waited.io.error : asio::error::eof;
  } else {
    const std::uint8_t* h = header->data();
    std::size_t length = big_endian ? big_endian_u16(h) : little_endian_u16(h);
    std::uint16_t type = big_endian ? big_endian_u16(h + 2) : little_endian_u16(h + 2);
    if (length > max_payload) {
      outcome.too_long = true;
    } else {
      auto payload = wiped_buffer(length);
      if (length > 0) {
        auto reading_payload = read_whole(socket, payload, clock, deadline, nullptr);
        waited = co_await std::move(reading_payload);
        outcome.end = waited.end;
        outcome.error = waited.io.error;
      }
      if (outcome.end == WaitEnd::Done && !outcome.error) outcome.message = message_of(type, *payload);
    }
  }
  co_return outcome;
}

}  // namespace

void add_saturating(const std::shared_ptr<std::atomic<std::uint64_t>>& counter, std::uint64_t amount) {
  if (!counter) return;
  std::uint64_t current = counter->load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = current > std::numeric_limits<std::uint64_t>::max() - amount
                             ? std::numeric_limits<std::uint64_t>::max()
                             : current + amount;
    if (counter->compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

runtime::Awaitable<std::expected<FirstFrame, SessionCloseReason>> read_first_frame(
    // kept alive by: the connection task, which owns the socket and awaits this call; the scheduler's clock or the test's manual clock, which outlives every task
    Socket& socket, std::size_t max_payload, std::size_t max_buffered, runtime::Clock& clock,
    // kept alive by: the caller, which owns the channel end and awaits this call
    runtime::SteadyTime deadline, runtime::WatchReceiver<bool>& stop) {
  std::expected<FirstFrame, SessionCloseReason> result(std::unexpect, session::close::Io);
  std::array<std::uint8_t, protocol::kFrameHeaderSize> header{};
  // A client mostly writes its first frame as soon as it has connected, so
  // by the time the connection's task runs the header is nearly always
  // there: it is read at once then, and the task gives up its turn once, as
  // the completion of an awaited read would, so that a run of new
  // connections does not keep the worker from the sessions queued behind
  // it. A header not yet wholly there is awaited, in a buffer shared with
  // the read.
  Waited waited;
  std::size_t filled = 0;
  const AtOnce at_once = read_at_once(socket, header, filled, waited.io.error, clock, deadline, &stop);
  if (at_once == AtOnce::Whole) {
    co_await asio::post(asio::use_awaitable);
  } else if (at_once == AtOnce::Rest) {
    auto shared = std::make_shared<std::vector<std::uint8_t>>(header.begin(), header.end());
    auto reading_header = exact_read(socket, shared, filled);
    waited = co_await await_io(std::move(reading_header), clock, deadline, &stop);
    std::copy(shared->begin(), shared->end(), header.begin());
  }
  std::optional<std::size_t> length;
  bool big_endian = false;
  if (waited.end == WaitEnd::Stopped) {
    result = std::unexpected(session::close::Shutdown);
  } else if (waited.end == WaitEnd::TimedOut) {
    result = std::unexpected(session::close::LoginTimeout);
  } else if (waited.io.error) {
    result = std::unexpected(read_failure(waited.io.error));
  } else {
    // A link peer writing big-endian headers opens with 920 "00".
    big_endian = header[2] == 0x03 && header[3] == 0x98;
    length = big_endian ? big_endian_u16(header.data()) : little_endian_u16(header.data());
    // The limits the session's own decoder is made with: a frame they
    // refuse, or limits it could not be made with, fail as framing.
    const bool limits_hold =
        max_payload <= protocol::kWireMaxPayload && max_buffered >= max_payload + protocol::kFrameHeaderSize;
    if (*length > max_payload || (!big_endian && !limits_hold)) {
      result = std::unexpected(session::close::Framing);
      length.reset();
    }
  }
  if (length) {
    // The whole frame in one buffer, which becomes the raw frame: the
    // payload, which comes with the header, is read into it at once too
    // (read_whole).
    auto frame_bytes = std::make_shared<std::vector<std::uint8_t>>(protocol::kFrameHeaderSize + *length);
    std::copy(header.begin(), header.end(), frame_bytes->begin());
    if (*length > 0) {
      auto reading_payload = read_whole(socket, frame_bytes, clock, deadline, &stop, protocol::kFrameHeaderSize);
      waited = co_await std::move(reading_payload);
    }
    if (waited.end == WaitEnd::Stopped) {
      result = std::unexpected(session::close::Shutdown);
    } else if (waited.end == WaitEnd::TimedOut) {
      result = std::unexpected(session::close::LoginTimeout);
    } else if (waited.io.error) {
      result = std::unexpected(read_failure(waited.io.error));
    } else {
      // The read is done with the buffer.
      FirstFrame frame;
      frame.raw = std::move(*frame_bytes);
      const std::span<const std::uint8_t> payload(frame.raw.data() + protocol::kFrameHeaderSize, *length);
      const std::uint16_t type = big_endian ? 920 : little_endian_u16(header.data() + 2);
      frame.message.message_type = type;
      if (!payload.empty()) frame.message.payload = protocol::SharedBytes::copy_of(payload);
      result = std::move(frame);
    }
  }
  co_return result;
}

// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<std::expected<protocol::Message, LinkReadFailure>> read_link_frame(Socket& socket,
                                                                                      std::size_t max_payload,
                                                                                      // kept alive by: the scheduler or the test that owns the clock
                                                                                      runtime::Clock& clock,
                                                                                      runtime::SteadyTime deadline) {
  LinkRead read = co_await read_link(socket, true, max_payload, clock, deadline);
  std::expected<protocol::Message, LinkReadFailure> result(std::unexpect, LinkReadFailure{});
  if (read.too_long) {
    result = std::unexpected(LinkReadFailure{false, session::close::Framing});
  } else if (read.end == WaitEnd::TimedOut) {
    result = std::unexpected(LinkReadFailure{true, session::close::LoginTimeout});
  } else if (read.end != WaitEnd::Done || read.error) {
    result = std::unexpected(LinkReadFailure{false, session::close::Io});
  } else {
    result = std::move(read.message);
  }
  co_return result;
}

// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<LinkSessionFrame> read_link_session_frame(Socket& socket, bool big_endian,
                                                             // kept alive by: the scheduler or the test that owns the clock
                                                             std::size_t max_payload, runtime::Clock& clock,
                                                             runtime::SteadyTime deadline) {
  LinkRead read = co_await read_link(socket, big_endian, max_payload, clock, deadline);
  LinkSessionFrame frame;
  if (read.too_long) {
    frame.outcome = LinkSessionRead::TooLong;
  } else if (read.end == WaitEnd::TimedOut) {
    frame.outcome = LinkSessionRead::TimedOut;
  } else if (read.end != WaitEnd::Done || read.error) {
    frame.outcome = read_failure(read.error) == session::close::PeerClosed ? LinkSessionRead::PeerClosed
                                                                           : LinkSessionRead::Io;
  } else {
    frame.outcome = LinkSessionRead::Frame;
    frame.message = std::move(read.message);
  }
  co_return frame;
}

// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<std::expected<void, SessionCloseReason>> write_all(Socket& socket,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      // kept alive by: the scheduler or the test that owns the clock
                                                                      runtime::Clock& clock,
                                                                      runtime::SteadyTime deadline,
                                                                      // kept alive by: the caller, which owns the channel end and awaits this call
                                                                      runtime::WatchReceiver<bool>& stop) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  auto writing = whole_write(socket, buffer);
  Waited waited = co_await await_io(std::move(writing), clock, deadline, &stop);
  std::expected<void, SessionCloseReason> result;
  if (waited.end == WaitEnd::Stopped) {
    result = std::unexpected(session::close::Shutdown);
  } else if (waited.end == WaitEnd::TimedOut) {
    result = std::unexpected(session::close::LoginTimeout);
  } else if (waited.io.error) {
    auto failure = session::classify_write_error(waited.io.error);
    result = std::unexpected(failure == session::StreamFailure::PeerClosed ? session::close::PeerClosed
                                                                           : session::close::Io);
  }
  co_return result;
}

}  // namespace brellix::listener
