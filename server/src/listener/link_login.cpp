#include "listener/link_login.h"

#include <algorithm>

#include "encoding/cp932.h"
#include "protocol/fields.h"

namespace brellix::listener {

namespace {

constexpr std::uint16_t kLinkLoginType = 8000;
constexpr std::size_t kLinkLoginFields = 9;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    std::size_t start = at;
    while (at < text.size() && !is_ascii_space(text[at])) ++at;
    if (at > start) pieces.push_back(text.substr(start, at - start));
  }
  return pieces;
}

// Digits only, no leading zero, 1 to 2,147,483,647.
std::optional<std::int32_t> parse_route_id(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 2'147'483'647) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// An optional '+', then digits (leading zeros allowed), at most 65,535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65'535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<LinkLogin> parse_link_login(const protocol::Message& message) {
  if (message.message_type != kLinkLoginType) return std::nullopt;
  std::string_view payload = message.payload.view();
  auto ranges = protocol::split_fields(payload);
  if (ranges.size() != kLinkLoginFields) return std::nullopt;
  std::vector<std::string> fields;
  fields.reserve(kLinkLoginFields);
  for (const auto& range : ranges) {
    auto decoded = encoding::decode_cp932(range.in(payload));
    if (!decoded) return std::nullopt;
    fields.push_back(std::move(*decoded));
  }

  LinkLogin login;
  auto port = parse_port(fields[1]);
  if (!port) return std::nullopt;
  login.port = *port;

  const std::string& host = fields[0];
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return std::nullopt;
  }
  login.host_name = host;
  std::transform(login.host_name.begin(), login.host_name.end(), login.host_name.begin(), lower_ascii);

  auto route_id = parse_route_id(fields[4]);
  if (!route_id) return std::nullopt;
  login.route_id = *route_id;

  for (std::string_view name : split_whitespace(fields[7])) {
    for (const auto& earlier : login.server_names) {
      if (equal_ignoring_ascii_case(earlier, name)) return std::nullopt;
    }
    login.server_names.emplace_back(name);
  }
  bool listed = std::any_of(login.server_names.begin(), login.server_names.end(),
                            [&](const std::string& name) { return equal_ignoring_ascii_case(name, fields[5]); });
  if (!listed) return std::nullopt;

  for (std::string_view piece : split_whitespace(fields[8])) {
    auto id = parse_route_id(piece);
    if (!id) return std::nullopt;
    if (std::find(login.route_ids.begin(), login.route_ids.end(), *id) != login.route_ids.end()) return std::nullopt;
    login.route_ids.push_back(*id);
  }
  if (std::find(login.route_ids.begin(), login.route_ids.end(), login.route_id) == login.route_ids.end()) {
    return std::nullopt;
  }

  login.version_text = std::move(fields[2]);
  login.network_build = std::move(fields[3]);
  login.server_name = std::move(fields[5]);
  login.auxiliary_text = std::move(fields[6]);
  return login;
}

}  // namespace brellix::listener
