// What searches and browses exchange with guild peers: the search and browse
// records (the payloads of 201 and 212 as guild messages carry them), the
// pending requests made at a peer, the events a peer's answers become, and
// the small frame helpers of the tasks that relay them. Pure functions, safe
// from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/frame.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// One search result: "\"filename\" a1 a2 a3 a4 a5 nick address tail"; the
// five attributes (checksum, size, bitrate, frequency, duration) are kept as
// one text joined by single spaces.
struct SearchRecord {
  std::string filename;
  std::string attributes;
  std::string nick;
  std::string tail;  // the link speed and whatever follows it
  std::uint32_t address = 0;
  friend bool operator==(const SearchRecord&, const SearchRecord&) = default;
};

// One browse entry: "nick \"filename\" a1 a2 a3 a4 a5".
struct BrowseRecord {
  std::string nick;
  std::string filename;
  std::string attributes;
  friend bool operator==(const BrowseRecord&, const BrowseRecord&) = default;
};

// None for a text that breaks the grammar; nothing is repaired or trimmed.
std::optional<SearchRecord> parse_search_record(std::string_view text);
std::string format_search_record(const SearchRecord& record);
std::optional<BrowseRecord> parse_browse_record(std::string_view text);
std::string format_browse_record(const BrowseRecord& record);

// A user of a guild peer as the guild presence knows it.
struct GuildUser {
  std::string peer;
  std::string nick;                         // the user's own name on that peer
  std::optional<std::string> display_name;  // none: never shown in results
};

// One request made at a peer; ended with a request end (9043) while still open.
struct GuildRequest {
  std::string peer;
  std::uint64_t session_generation = 0;
  std::uint64_t request_id = 0;
  friend auto operator<=>(const GuildRequest&, const GuildRequest&) = default;
};

// What a peer's answers become on the requester's event queue.
struct GuildSearchResult {
  GuildRequest request;
  GuildUser owner;
  SearchRecord entry;
};
struct GuildBrowseEntry {
  BrowseRecord entry;
};
struct GuildRequestEnd {
  GuildRequest request;
  std::uint32_t address = 0;  // a browse's: the browsed user's address
};
using GuildQueryEvent = std::variant<GuildSearchResult, GuildBrowseEntry, GuildRequestEnd>;

// The first complete frame of `bytes` under `max_payload` (the buffer limit
// is max_payload + 4); none when there is none or the decoder refuses it.
std::optional<protocol::Message> decode_single_frame(std::string_view bytes, std::size_t max_payload);

// A 201 frame whose payload is UTF-8 and reads as a search record.
std::optional<SearchRecord> decode_search_result(std::string_view bytes);

// A 213 payload: the name up to the first space, then an unsigned 32-bit
// decimal with an optional leading '+' (0 when missing or not a number);
// none only for an empty text.
std::optional<std::pair<std::string, std::uint32_t>> parse_browse_end(std::string_view text);

// 213 "nick value", UTF-8 for a raw-text requester, else CP932; none when the
// nick cannot be encoded.
std::optional<protocol::Message> build_guild_browse_end(std::string_view nick, std::uint32_t value, protocol::Encoding encoding);

}  // namespace brellix::features
