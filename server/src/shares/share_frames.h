// The frames a client receives for what the share store found: one search
// result (201, or another type for the hash-find answers), the end of a
// search (202), one browse entry (212) and the end of a browse (213). Each
// payload is encoded for the recipient (CP932, or UTF-8 for a raw-text
// session) and framed under the recipient's maximum payload.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/text_payload.h"

namespace brellix::shares {

inline constexpr std::string_view kZeroChecksum = "00000000000000000000000000000000";
inline constexpr std::string_view kNoQueueFigure = "n/a";

inline constexpr std::uint16_t kSearchResultType = 201;
inline constexpr std::uint16_t kSearchEndType = 202;
inline constexpr std::uint16_t kBrowseEntryType = 212;
inline constexpr std::uint16_t kBrowseEndType = 213;

// One found file; absent attributes are passed as 0.
struct ResultEntry {
  std::string_view filename;
  std::uint64_t size = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t frequency = 0;
  std::uint32_t duration = 0;
};

// The user who shares the file, as the session snapshot shows it.
struct OwnerRecord {
  std::string_view nickname;
  std::string_view client_software;
  std::optional<std::uint32_t> address;
  std::uint8_t link_type = 0;
  std::optional<std::array<std::uint64_t, 3>> queue_counters;  // figure: first + second - third
};

struct ResultFrameError {
  enum class Kind : std::uint8_t { Unencodable, Frame };
  Kind kind = Kind::Unencodable;
  protocol::FrameError frame;  // Frame only
  friend bool operator==(const ResultFrameError&, const ResultFrameError&) = default;
};
using ResultFrameOutcome = std::expected<protocol::SharedBytes, ResultFrameError>;

// The share query error texts of the event lines: "share query frame error:
// {frame error}" and "share query wire text cannot be represented by the
// selected encoding".
std::string describe(const ResultFrameError& error);
std::string describe_share_query_frame_error(const protocol::FrameError& error);

struct SearchResultOptions {
  bool reveal_address = false;
  std::uint64_t asker_level = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool show_queue = false;
  bool show_software = false;
  std::size_t max_payload = protocol::kWireMaxPayload;
};

ResultFrameOutcome encode_search_result_frame(std::uint16_t message_type, std::string_view prefix,
                                              std::string_view checksum, const ResultEntry& entry,
                                              const OwnerRecord& owner, const SearchResultOptions& options);
// The same frame appended to `out` (one copy of its bytes, no allocation of
// its own); on an error `out` is left as it was.
std::expected<void, ResultFrameError> append_search_result_frame(protocol::ByteBuffer& out, std::uint16_t message_type,
                                                                 std::string_view prefix, std::string_view checksum,
                                                                 const ResultEntry& entry, const OwnerRecord& owner,
                                                                 const SearchResultOptions& options);
ResultFrameOutcome encode_search_end_frame(std::size_t max_payload);
ResultFrameOutcome encode_browse_entry_frame(const ResultEntry& entry, std::string_view nickname, protocol::Encoding encoding,
                                             std::size_t max_payload);
ResultFrameOutcome encode_browse_end_address_frame(std::string_view nickname, std::uint32_t address, protocol::Encoding encoding,
                                                   std::size_t max_payload);
ResultFrameOutcome encode_browse_end_frame(std::string_view text, protocol::Encoding encoding, std::size_t max_payload);

}  // namespace brellix::shares
