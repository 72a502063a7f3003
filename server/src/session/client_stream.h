// The byte stream under one client session: plain TCP here, TLS from the
// listener. The session reads and writes only through this interface, so the
// engine is written once for both; no socket or TLS header is needed to use
// it. One session task owns a stream; completions may run on any thread.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "runtime/buffered_reader.h"
#include "session_command/peer_address.h"

namespace brellix::session {

// Reads through the runtime's readable-stream operations (start_read; for
// plain TCP, waits_for_readable, start_read_when_readable and read_now), so
// that the session's reader calls the stream itself. End of stream is
// boost::asio::error::eof; a plain stream's readiness wait ends on a thread
// that runs its socket's context.
class ClientStream : public runtime::ReadableStream {
 public:
  using Completion = runtime::ReadableStream::Completion;

  ~ClientStream() override = default;

  // Writes the whole buffer (TLS: and the records the layer still holds);
  // `done` runs once with the first error or the count written. The bytes
  // must stay alive until then.
  virtual void start_write(std::span<const std::uint8_t> bytes, Completion done) = 0;
  // Writes what the connection takes at once, without waiting, and answers
  // how much that was: 0 when it would wait, on an error (which the next
  // start_write reports) and for streams that only write asynchronously.
  // Never while a start_write is in flight.
  virtual std::size_t try_write(std::span<const std::uint8_t>) { return 0; }
  // The socket another thread may write whole frames to while the session
  // waits idle (see session/direct_writer.h), or -1: TLS writes only through
  // its own layer.
  virtual int direct_write_socket() { return -1; }
  // Bytes the TLS layer has decrypted and not yet handed out; 0 for TCP.
  virtual std::size_t decrypted_unread() const { return 0; }
  // Closes at once: reads and writes in flight complete as aborted.
  virtual void close() = 0;
  // Shuts both directions down, then closes.
  virtual void shutdown_and_close() = 0;

  virtual std::optional<session_command::PeerAddress> peer_address() const = 0;
  virtual std::optional<session_command::PeerAddress> local_address() const = 0;
};

// What a read or write failure ends the session with.
enum class StreamFailure : std::uint8_t { PeerClosed, Io };
// Reads: end of stream and reset are PeerClosed. Writes: reset, aborted and
// broken pipe are PeerClosed. Everything else is Io.
StreamFailure classify_read_error(const boost::system::error_code& error);
StreamFailure classify_write_error(const boost::system::error_code& error);

}  // namespace brellix::session
