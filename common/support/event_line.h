// Event lines: one line on standard error per noteworthy event, an upper-case
// identifier followed by name=value fields, e.g.
//   BRELLIX_GUILD_DEGRADED error_id=relay-failure-notice
// Each line reaches standard error in one write, so lines from different
// threads never interleave. Writing never fails towards the caller.
#pragma once

#include <cstdint>

#include <string_view>

namespace brellix::support {

// Writes a preformatted line; a line feed is appended when missing.
void write_event_line(std::string_view line);

// Lines lost because standard error would have blocked (a full pipe with a
// non-blocking write end): counted, never retried.
std::uint64_t stderr_lines_dropped() noexcept;

}  // namespace brellix::support
