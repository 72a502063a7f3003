// The search grammar on any payload. A query that parses holds a FILENAME
// CONTAINS clause, at most one clause of each slot kind, values inside their
// bounds, a media type from the fixed list, and never the derived bitrate and
// frequency clause beside the clauses it replaces.
#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/search_query.h"
#include "protocol/share_request.h"

using namespace brellix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_search_query(payload);

  const auto wrapped = parse_share_request_checked(Message{200, SharedBytes::copy_of(payload)});
  CHECK(parsed.has_value() == wrapped.has_value());
  if (!parsed) {
    CHECK(parsed.error() == wrapped.error());
    CHECK(parsed.error() != ShareRequestError::OtherType);
    return 0;
  }
  CHECK(std::get<Search>(*wrapped).clauses == *parsed);

  std::array<int, 14> count{};
  bool contains = false;
  for (const SearchClause& clause : *parsed) {
    const auto kind = static_cast<std::size_t>(clause.kind);
    CHECK(kind < count.size());
    ++count[kind];
    CHECK(static_cast<std::uint8_t>(clause.comparator) <= 3);
    switch (clause.kind) {
      case SearchClauseKind::FilenameContains: contains = true; break;
      case SearchClauseKind::MaxResults:
      case SearchClauseKind::LineSpeed:
      case SearchClauseKind::Frequency:
      case SearchClauseKind::Duration: CHECK(clause.value <= 2147483647u); break;
      case SearchClauseKind::Bitrate: CHECK(clause.value >= 1 && clause.value <= 2147483647u); break;
      case SearchClauseKind::Size: CHECK(clause.value <= 9223372036854775807ULL); break;
      case SearchClauseKind::MediaType: {
        bool known = false;
        for (const std::string_view name :
             {"mp3", "audio", "video", "text", "image", "app", "cd", "invalid"}) {
          known = known || clause.text == name;
        }
        CHECK(known);
        break;
      }
      default: break;
    }
  }
  CHECK(contains);
  for (std::size_t kind = 2; kind <= 8; ++kind) CHECK(count[kind] <= 1);
  CHECK(count[13] <= 1);
  if (count[13] == 1) CHECK(count[5] == 0 && count[6] == 0 && count[8] == 0);
  return 0;
}
