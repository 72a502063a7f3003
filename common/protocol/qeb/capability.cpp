#include "protocol/qeb/capability.h"

#include "protocol/field_join.h"
#include "protocol/link_payloads.h"
#include "protocol/qeb/hash.h"

namespace brellix::protocol::qeb {

namespace {

std::optional<std::uint8_t> capability_code(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"chat", "im", "browse", "search",
                                                             "xfer"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> capability_codes(std::string_view list) {
  std::vector<std::uint8_t> codes;
  if (list == "-") return codes;
  ListItemCursor cursor(list, ',');
  while (const auto name = cursor.next()) {
    if (const auto code = capability_code(*name)) codes.push_back(*code);
  }
  return codes;
}

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

SharedBytes encode_capability_list_payload(std::string_view text,
                                           std::span<const std::uint16_t> numbers) {
  ByteBuffer out(text.size() + numbers.size() * 6);
  out.append(text);
  for (const std::uint16_t number : numbers) {
    out.push_back(' ');
    out.append(DecimalText(number).view());
  }
  return out.freeze();
}

SharedBytes encode_fingerprint_payload(std::string_view text, const Fingerprint& value) {
  return join_fields({text, encode_hex_text(value)});
}

FingerprintDeclaration parse_fingerprint_declaration(std::string_view payload) {
  using Kind = FingerprintDeclaration::Kind;
  if (payload.size() == 8) {
    return {payload == "withdraw" ? Kind::Withdraw : Kind::Invalid, {}};
  }
  if (payload.size() != 72 || !payload.starts_with("declare ")) return {};
  FingerprintDeclaration out{Kind::Declare, {}};
  for (std::size_t i = 0; i < out.value.size(); ++i) {
    const int high = lower_hex_value(payload[8 + 2 * i]);
    const int low = lower_hex_value(payload[9 + 2 * i]);
    if (high < 0 || low < 0) return {};
    out.value[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::optional<std::string_view> ListItemCursor::next() {
  if (done_) return std::nullopt;
  const std::size_t at = rest_.find(separator_);
  if (at == std::string_view::npos) {
    done_ = true;
    return rest_;
  }
  const std::string_view item = rest_.substr(0, at);
  rest_.remove_prefix(at + 1);
  return item;
}

bool is_valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> next_server_name_item(ListItemCursor& cursor, bool& error) {
  const auto item = cursor.next();
  if (!item) return std::nullopt;
  if (!is_valid_server_name(*item)) {
    error = true;
    return std::nullopt;
  }
  return std::string(*item);
}

std::optional<CapabilityOffer> parse_capability_offer(std::string_view payload) {
  CapabilityOffer offer;
  const auto split = split_at_first_space(payload);
  const auto first = parse_decimal_u16(split ? split->first : payload);
  if (!first) return std::nullopt;
  offer.first = *first;
  if (!split) return offer;
  ListItemCursor cursor(split->second, ' ');
  while (const auto item = cursor.next()) {
    const auto number = parse_decimal_u16(*item);
    if (!number) return std::nullopt;
    offer.capabilities.push_back(*number);
  }
  return offer;
}

std::string format_share_done_reply(std::uint64_t first, std::uint64_t second) {
  return std::string(DecimalText(first).view()) + " " + std::string(DecimalText(second).view());
}

std::vector<std::uint8_t> accepted_capability_codes(std::string_view ours,
                                                    std::string_view theirs) {
  const std::vector<std::uint8_t> their_codes = capability_codes(theirs);
  std::vector<std::uint8_t> accepted;
  for (const std::uint8_t code : capability_codes(ours)) {
    for (const std::uint8_t theirs_code : their_codes) {
      if (theirs_code == code) {
        accepted.push_back(code);
        break;
      }
    }
  }
  return accepted;
}

std::optional<std::vector<std::string>> read_server_name_list(std::string_view text) {
  std::vector<std::string> names;
  ListItemCursor cursor(text, ' ');
  bool error = false;
  while (auto name = next_server_name_item(cursor, error)) names.push_back(std::move(*name));
  if (error) return std::nullopt;
  return names;
}

std::expected<std::span<const std::string>, InvalidListField> check_server_name_list(
    std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (!is_valid_server_name(name)) return std::unexpected(InvalidListField{"srv"});
  }
  return names;
}

}  // namespace brellix::protocol::qeb
