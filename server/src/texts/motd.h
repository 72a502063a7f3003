// The message of the day: the operator's text, sent at login one line per
// type-621 frame, with `$name$` variables expanded for each recipient and
// comment lines (";" first after expansion) left out.
// Used by the login sequence and the MOTD command. Pure functions apart from
// the event line of a dropped line; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/cp932.h"
#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"

namespace brellix::texts {

// Network figures; only gathered when the text names one of
// kMotdStatisticsVariables.
struct MotdStatistics {
  std::uint64_t users_local = 0;
  std::uint64_t files_local = 0;
  std::uint64_t bytes_local = 0;
  std::uint64_t users = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t maxusers = 0;
  std::uint64_t maxusers_total = 0;
  std::uint64_t servers = 0;
};

// The values of one recipient. Views must outlive the call.
struct MotdContext {
  std::optional<MotdStatistics> statistics;  // absent: every figure reads 0
  std::string_view user;
  std::string_view server;
  std::string_view level;
  std::uint8_t levelnum = 0;
  std::string_view client;
  std::uint8_t speed = 0;
  // Minimum shared files, minimum shared size in MB, maximum shared files.
  std::array<std::string_view, 3> share_limits;
  std::string_view console;
  std::uint64_t connections = 0;
  std::uint64_t transfers = 0;
  std::uint64_t searches = 0;
  std::uint64_t memory = 0;
};

// The 17 variables that need MotdStatistics.
extern const std::array<std::string_view, 17> kMotdStatisticsVariables;

// Whether the text names one of them, dollars included.
bool motd_uses_statistics(std::string_view text);

// The line with every known `$name$` replaced; unknown names (compared with
// case) stay as written, and their closing "$" may open the next name.
std::string expand_motd_line(const MotdContext& context, std::string_view line);

// Why one line could not become a frame.
struct MotdFrameError {
  enum class Kind : std::uint8_t { TextEncoding, Frame } kind = Kind::TextEncoding;
  encoding::Cp932Error text_error = encoding::Cp932Error::UnrepresentableCp932;
  protocol::FrameError frame_error;
};
// The codec's own text: "text contains a character that CP932 cannot
// represent", "payload length 101 exceeds configured maximum 100", ...
std::string describe(const MotdFrameError& error);

// One MOTD line strictly encoded for the session, as a type-621 frame under
// the maximum payload.
std::expected<protocol::SharedBytes, MotdFrameError> build_motd_frame(std::string_view line,
                                                                      protocol::Encoding encoding,
                                                                      std::size_t max_payload);

// The frames of the whole text, in order. Lines are split at LF (a CR before
// it goes with it); empty lines are sent as empty frames. A line that cannot
// be framed is left out with the event line "BRELLIX_MOTD_LINE_DROPPED
// <label> line=<n> error=<text>", n counting every line from 1.
std::vector<protocol::SharedBytes> build_motd_lines(std::string_view text,
                                                    const MotdContext& context, protocol::Encoding encoding,
                                                    std::size_t max_payload,
                                                    std::string_view label);

}  // namespace brellix::texts
