// The link writer and the two byte helpers of the link login: frames in the
// link's header order, and a whole-buffer write.
// The writer is the only code that writes to a running link's socket: it
// drains the session's outbound queue in order, a burst of what is already
// queued per write, and ends the link when an item belongs to another
// session generation, when an item waited over 60 s in the queue, or when a
// write moves nothing for 60 s (a peer that stops reading would otherwise
// let the queue grow without bound). Requests get code 0 when written, 3
// when the write failed. On a compressed link the frames already queued
// travel packed in 8016 containers of at most 4,091 bytes of frames (a
// request in one of its own); a frame too long for a container ends the
// link, and so does a payload longer than a frame header can give (65,535
// bytes).
// One writer per link, on the link task's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "links/link_table.h"
#include "listener/frame_reader.h"
#include "runtime/clock.h"
#include "runtime/select.h"

namespace brellix::links {

inline constexpr std::chrono::seconds kLinkWriterStall{60};

// The 4-byte header (length, type) in big-endian or little-endian order,
// then the payload.
std::string link_frame_bytes(std::uint16_t type, std::string_view payload, bool big_endian);

// True when every byte was written.
// kept alive by: the link task, which owns the socket and awaits this call
runtime::Awaitable<bool> write_link_bytes(listener::Socket& socket, std::string bytes);

// Whether a link's frames travel in 8016 containers, and the largest
// container payload the peer takes.
struct LinkCompression {
  bool enabled = false;
  std::size_t max_payload = 2048;
};

// Ends when the queue closes or one of the conditions above holds.
// kept alive by: the link task, which owns the socket and awaits this call
runtime::Awaitable<void> run_link_writer(listener::Socket& socket, LinkOutboundReceiver queue,
                                         std::uint64_t generation, bool big_endian, runtime::Clock* clock,
                                         LinkCompression compression = {});

}  // namespace brellix::links
