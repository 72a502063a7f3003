// Share requests: the seven client messages that publish and withdraw shared
// files, search and browse (types 100, 10300, 870, 102, 110, 200, 211), each
// parsed into one typed `ShareRequest`.
//
// Parsing is strict: a request is valid as a whole or refused with one
// `ShareRequestError`, except the directory batch (870), which keeps its
// valid entries and counts the dropped ones. Every value kept is an owned
// copy, so a request outlives its frame.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "protocol/search_query.h"
#include "protocol/share_fields.h"

namespace brellix::protocol {

enum class MediaClass : std::uint8_t { Audio = 0, Video = 1, Image = 2, Text = 3, App = 4, Cd = 5 };

// Bitrate, frequency and duration are at most 2,147,483,647 each.
struct Mp3Metadata {
  std::uint32_t bitrate = 0;
  std::uint32_t frequency = 0;
  std::uint32_t duration = 0;
  friend bool operator==(const Mp3Metadata&, const Mp3Metadata&) = default;
};
struct MediaMetadata {
  MediaClass media_class = MediaClass::Audio;
  friend bool operator==(const MediaMetadata&, const MediaMetadata&) = default;
};
using ShareMetadata = std::variant<Mp3Metadata, MediaMetadata>;

struct ShareEntry {
  // The file-name bytes as received; in a batch, the directory bytes directly
  // followed by the file-name bytes (no separator is inserted).
  std::string raw_path;
  std::string path;  // raw_path decoded from exact CP932
  ShareMetadata metadata;
  std::uint64_t size = 0;  // at most 9,223,372,036,854,775,807
  friend bool operator==(const ShareEntry&, const ShareEntry&) = default;
};

struct Share {  // type 100
  ShareEntry entry;  // Mp3 metadata
};
struct ShareGeneric {  // type 10300
  ShareEntry entry;  // Media metadata
};
struct ShareBatch {  // type 870; may be empty
  std::vector<ShareEntry> entries;  // Mp3 metadata, in payload order
};
struct Unshare {  // type 102
  std::string raw_path;  // the field's bytes as received
  std::string path;      // decoded
};
struct UnshareAll {};  // type 110
struct Search {        // type 200
  std::vector<SearchClause> clauses;
};
struct Browse {  // type 211
  std::string user;  // decoded
};

using ShareRequest =
    std::variant<Share, ShareGeneric, ShareBatch, Unshare, UnshareAll, Search, Browse>;

// Entries of a directory batch dropped for a text-encoding fault, a numeric
// fault and any other fault. Zero for every other type.
struct BatchRejections {
  std::uint64_t encoding = 0;
  std::uint64_t number = 0;
  std::uint64_t malformed = 0;
  friend bool operator==(const BatchRejections&, const BatchRejections&) = default;
};

struct ParsedShareRequest {
  ShareRequest request;
  BatchRejections rejections;
};

std::expected<ParsedShareRequest, ShareRequestError> parse_share_request(const Message& message);

// The same parse without the batch counters.
std::expected<ShareRequest, ShareRequestError> parse_share_request_checked(const Message& message);

// One MP3 entry from the six fields file name, hash, size, bitrate,
// frequency, duration (the hash is not examined), with the directory bytes
// of a batch in front of the file name. InvalidEncoding or InvalidNumber.
std::expected<ShareEntry, ShareRequestError> parse_share_entry(
    std::span<const std::string_view, 6> fields, std::optional<std::string_view> directory);

}  // namespace brellix::protocol
