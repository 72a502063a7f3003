// The 8016 container: already encoded link frames (big-endian headers)
// packed into one zlib stream at level 9, under a big-endian 8016 header.
// The link writer packs; the login exchange and the link session unpack.
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/frame.h"

namespace brellix::links {

// What one container packs: 1 to 4,091 bytes of frames.
inline constexpr std::size_t kMaxContainerInput = 4091;
// The most a received container may inflate to.
inline constexpr std::size_t kMaxContainerContent = 4092;

// The whole 8016 frame, or nothing for an input outside 1 to 4,091 bytes or
// a compressed payload longer than `max_payload`.
std::optional<protocol::SharedBytes> compress_link_frames(std::string_view frames, std::size_t max_payload);

// The inner messages in order, or nothing for a stream that does not inflate
// cleanly (corrupt, truncated, bytes after its end) or inflates past 4,092
// bytes. An inner length beyond `max_payload` or past the content ends the
// walk: the frames before it are kept and the event line
// "BRELLIX_LINK_COMPRESSED_DEGRADED invalid-inner-length" is written once.
// One to three trailing bytes are ignored.
std::optional<std::vector<protocol::Message>> unpack_link_container(std::string_view payload,
                                                                    std::size_t max_payload);

}  // namespace brellix::links
