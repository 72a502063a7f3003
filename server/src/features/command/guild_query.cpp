#include "features/command/guild_query.h"

#include <charconv>
#include <limits>

#include "protocol/text_payload.h"
#include "support/unicode.h"

namespace brellix::features {

namespace {

constexpr std::uint16_t kSearchResult = 201;
constexpr std::uint16_t kBrowseEnd = 213;
constexpr std::size_t kMaxToken = 255;
constexpr std::size_t kAttributeCount = 5;

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool free_of_controls(std::string_view text) {
  for (char c : text) {
    if (is_control(c)) return false;
  }
  return true;
}

// A nick token: 1-255 bytes without space, double quote or control byte.
bool is_token(std::string_view text) {
  if (text.empty() || text.size() > kMaxToken) return false;
  for (char c : text) {
    if (c == ' ' || c == '"' || is_control(c)) return false;
  }
  return true;
}

// An attribute token: 1-255 bytes, each 0x21 to 0x7E.
bool is_attribute(std::string_view text) {
  if (text.empty() || text.size() > kMaxToken) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

// Unsigned decimal without sign or leading zero ("0" alone is allowed).
std::optional<std::uint32_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The field up to the next space, which must follow it; the cursor moves
// past that space.
std::optional<std::string_view> take_spaced(std::string_view& cursor) {
  auto space = cursor.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto field = cursor.substr(0, space);
  cursor.remove_prefix(space + 1);
  return field;
}

// A double-quoted file name followed by a space.
std::optional<std::string_view> take_quoted(std::string_view& cursor) {
  if (cursor.empty() || cursor.front() != '"') return std::nullopt;
  auto close = cursor.find('"', 1);
  if (close == std::string_view::npos || close + 1 >= cursor.size() || cursor[close + 1] != ' ') return std::nullopt;
  auto name = cursor.substr(1, close - 1);
  if (!free_of_controls(name)) return std::nullopt;
  cursor.remove_prefix(close + 2);
  return name;
}

// Five attribute tokens; with `last` the fifth ends the text, else each is
// followed by a space.
std::optional<std::string> take_attributes(std::string_view& cursor, bool last) {
  std::string joined;
  for (std::size_t i = 0; i < kAttributeCount; ++i) {
    std::string_view token;
    if (last && i + 1 == kAttributeCount) {
      token = cursor;
      cursor = {};
    } else {
      auto field = take_spaced(cursor);
      if (!field) return std::nullopt;
      token = *field;
    }
    if (!is_attribute(token)) return std::nullopt;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(token);
  }
  return joined;
}

}  // namespace

std::optional<SearchRecord> parse_search_record(std::string_view text) {
  std::string_view cursor = text;
  auto filename = take_quoted(cursor);
  if (!filename) return std::nullopt;
  auto attributes = take_attributes(cursor, false);
  if (!attributes) return std::nullopt;
  auto nick = take_spaced(cursor);
  if (!nick || !is_token(*nick)) return std::nullopt;
  auto address_text = take_spaced(cursor);
  if (!address_text) return std::nullopt;
  auto address = parse_number(*address_text);
  if (!address || cursor.empty() || !free_of_controls(cursor)) return std::nullopt;
  return SearchRecord{std::string(*filename), std::move(*attributes), std::string(*nick), std::string(cursor),
                      *address};
}

std::string format_search_record(const SearchRecord& record) {
  std::string out;
  out.reserve(record.filename.size() + record.attributes.size() + record.nick.size() + record.tail.size() + 20);
  out.push_back('"');
  out.append(record.filename).append("\" ").append(record.attributes).append(" ").append(record.nick);
  out.append(" ").append(std::to_string(record.address)).append(" ").append(record.tail);
  return out;
}

std::optional<BrowseRecord> parse_browse_record(std::string_view text) {
  std::string_view cursor = text;
  auto nick = take_spaced(cursor);
  if (!nick || !is_token(*nick)) return std::nullopt;
  auto filename = take_quoted(cursor);
  if (!filename) return std::nullopt;
  auto attributes = take_attributes(cursor, true);
  if (!attributes) return std::nullopt;
  return BrowseRecord{std::string(*nick), std::string(*filename), std::move(*attributes)};
}

std::string format_browse_record(const BrowseRecord& record) {
  std::string out = record.nick;
  out.append(" \"").append(record.filename).append("\" ").append(record.attributes);
  return out;
}

std::optional<protocol::Message> decode_single_frame(std::string_view bytes, std::size_t max_payload) {
  auto decoder = protocol::FrameDecoder::create(max_payload, max_payload + 4);
  if (!decoder || !decoder->push(bytes)) return std::nullopt;
  auto frame = decoder->next();
  if (!frame || !*frame) return std::nullopt;
  return std::move(**frame);
}

std::optional<SearchRecord> decode_search_result(std::string_view bytes) {
  auto frame = decode_single_frame(bytes, 65535);
  if (!frame || frame->message_type != kSearchResult) return std::nullopt;
  const auto payload = frame->payload.view();
  if (!support::is_valid_utf8(payload)) return std::nullopt;
  return parse_search_record(payload);
}

std::optional<std::pair<std::string, std::uint32_t>> parse_browse_end(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::pair<std::string, std::uint32_t>{std::string(text), 0};
  std::string_view number = text.substr(space + 1);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::uint32_t value = 0;
  if (!number.empty()) {
    std::uint32_t parsed = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (error == std::errc() && end == number.data() + number.size()) value = parsed;
  }
  return std::pair<std::string, std::uint32_t>{std::string(text.substr(0, space)), value};
}

std::optional<protocol::Message> build_guild_browse_end(std::string_view nick, std::uint32_t value, protocol::Encoding encoding) {
  auto payload = protocol::encode_text(std::string(nick) + " " + std::to_string(value), encoding);
  if (!payload) return std::nullopt;
  return protocol::Message{kBrowseEnd, std::move(*payload)};
}

}  // namespace brellix::features
