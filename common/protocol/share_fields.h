// Field rules shared by the share requests, the search query and the hash
// extension's attach line: the strict share-field splitter, the whole-payload
// check, exact CP932 decoding and plain decimal fields. Stricter than the
// general splitter of fields.h: runs of spaces separate, quoted fields must be
// closed and followed by a space or the end, and a quote inside a bare field
// is a fault.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::protocol {

// Why a share, unshare, search or browse request was refused. The numbering
// is fixed; callers map each value onto their own reply and log line.
enum class ShareRequestError : std::uint8_t {
  OtherType = 0,                // the frame is none of the share request types
  InvalidEncoding = 1,          // text that is not exact CP932
  Malformed = 2,                // control byte, field structure, field count, keyword
  QueryTooShort = 3,            // a search of fewer than three tokens
  FilenameContainsMissing = 4,  // a search without FILENAME CONTAINS
  InvalidNumber = 5,            // not a plain decimal, or out of range
  UnknownMediaType = 6,         // a media type that names no known class
  Mp3NeedsShareCommand = 7,     // a generic share of an MP3 file
};

enum class ShareFieldStatus : std::uint8_t { Complete, Malformed };

// Fields are views of the input. On a fault the fields completed before it
// are still returned, with the status Malformed.
struct ShareFieldSplit {
  std::vector<std::string_view> fields;
  ShareFieldStatus status = ShareFieldStatus::Complete;
};
ShareFieldSplit split_share_fields(std::string_view bytes);

// A byte below 0x20 or 0x7F anywhere is Malformed; a payload that is not
// exact CP932 is InvalidEncoding; a split fault is Malformed.
std::expected<std::vector<std::string_view>, ShareRequestError> validate_share_payload(
    std::string_view payload);

// Whether the bytes hold a byte below 0x20 or the byte 0x7F.
bool has_control_byte(std::string_view bytes);

// CP932 that decodes and encodes back to the same bytes; anything else
// (undecodable input, or a character with several CP932 codes) is
// InvalidEncoding.
std::expected<std::string, ShareRequestError> decode_cp932_exact(std::string_view bytes);

// One or more ASCII digits (leading zeros allowed) whose value fits 64 bits;
// anything else is InvalidNumber.
std::expected<std::uint64_t, ShareRequestError> parse_decimal_field(std::string_view field);

}  // namespace brellix::protocol
