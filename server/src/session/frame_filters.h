// The pure steps of the client frame writer: dropping frames the client
// cannot take, and packing runs of small result frames into compressed 9230
// containers. Both answer nothing when the input can be written as it is, so
// the common case writes the caller's buffer without a copy.
// Pure functions apart from the event lines; the type set belongs to one
// session.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>

#include "protocol/shared_bytes.h"
#include "session_command/message_types.h"

namespace brellix::session {

using MessageTypeSet = session_command::MessageTypeBits;

// 201 (search result), 202 (search end), 212 (browse result), 213 (browse
// end) and 9275 (hash reply line).
bool is_compressible_type(std::uint16_t message_type);

// Whether filter_oversize_frames has anything to do with `bytes`: a frame
// whose payload is longer than `limit`, or a tail that is no whole frame.
// Lets a writer make the identity text of the lines only when one is due.
bool has_oversize_or_tail(const protocol::SharedBytes& bytes, std::size_t limit);

// Leaves out every frame whose payload is longer than `limit` (one
// "BRELLIX_FRAME_OVERSIZE_DROPPED" line per type and session, kept in
// `reported`); a tail that is no whole frame is reported and kept.
std::optional<protocol::SharedBytes> filter_oversize_frames(const protocol::SharedBytes& bytes, std::size_t limit,
                                                            MessageTypeSet& reported, std::string_view identity);

// Runs of consecutive compressible frames, each run at most `limit` bytes,
// become one 9230 container when the run is at least `threshold` bytes and
// the container saves more than its own header.
std::optional<protocol::SharedBytes> compress_frame_runs(const protocol::SharedBytes& bytes, std::size_t limit,
                                                         std::size_t threshold);

// The message type of the last frame when `bytes` is whole frames only.
std::optional<std::uint16_t> last_whole_frame_type(std::string_view bytes);

}  // namespace brellix::session
