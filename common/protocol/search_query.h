// The search request grammar (type 200): a flat run of keyword tokens, each
// followed by its operands, turned into an ordered list of clauses that the
// share store maps onto conditions. Keywords and comparators are matched in
// any ASCII letter case; a quoted keyword works like a bare one.
//
// Repeated keywords: FILENAME and the flag keywords keep every occurrence;
// the numeric and TYPE keywords hold one slot each, and a later occurrence
// replaces the earlier one and takes its position.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/share_fields.h"

namespace brellix::protocol {

enum class SearchClauseKind : std::uint8_t {
  FilenameContains = 0,         // text
  FilenameExcludes = 1,         // text
  MaxResults = 2,               // value, below 2^31
  MediaType = 3,                // text: mp3 audio video text image app cd invalid
  LineSpeed = 4,                // comparator, value
  Bitrate = 5,                  // comparator, value
  Frequency = 6,                // comparator, value
  Size = 7,                     // comparator, value
  Duration = 8,                 // comparator, value
  LocalOnly = 9,
  ShowSoftware = 10,
  ShowQueue = 11,
  WmaFile = 12,
  Bitrate24Frequency16000 = 13,  // BITRATE equal to 24 together with FREQ equal to 16000
};

// Unspecified sets no condition in the share store.
enum class SearchComparator : std::uint8_t { Unspecified = 0, AtLeast = 1, EqualTo = 2, AtBest = 3 };

// One clause. Only the members that the kind names carry data; the others
// keep their defaults. Texts are owned UTF-8, decoded from exact CP932.
struct SearchClause {
  SearchClauseKind kind = SearchClauseKind::FilenameContains;
  SearchComparator comparator = SearchComparator::Unspecified;
  std::uint64_t value = 0;
  std::string text;

  friend bool operator==(const SearchClause&, const SearchClause&) = default;
};

// The clauses ordered by the position of their keyword in the payload, or
// Malformed, InvalidEncoding, QueryTooShort or FilenameContainsMissing.
std::expected<std::vector<SearchClause>, ShareRequestError> parse_search_query(
    std::string_view payload);

// An upper-case copy (ASCII a-z only); Malformed when any byte is 0x80 or above.
std::expected<std::string, ShareRequestError> parse_keyword_token(std::string_view token);

}  // namespace brellix::protocol
