#include "links/codec/ban_messages.h"

#include "channels/wire_texts.h"
#include "links/codec/link_fields.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"

namespace brellix::links {

namespace {

std::optional<std::string> mask_part(std::string_view part, bool address) {
  if (part.empty() || part == "*") return std::nullopt;
  if (address && (part == "*.*" || part == "*.*.*" || part == "*.*.*.*")) return std::nullopt;
  return std::string(part);
}

std::optional<protocol::Message> text_message(std::uint16_t type, std::string_view text, LinkTextMode mode) {
  auto payload = protocol::encode_text(text, protocol::text_encoding(mode == LinkTextMode::Utf8));
  if (!payload) return std::nullopt;
  return protocol::Message{type, std::move(*payload)};
}

void read_head(BanEntryRecord& record, std::vector<std::string>& f) {
  auto parts = split_ban_mask(f[0]);
  record.user_part = std::move(parts.user_part);
  record.address_part = std::move(parts.address_part);
  record.admin = std::move(f[1]);
  record.banned_at = parse_decimal_i64(f[2]);
  record.expires_at = parse_decimal_i64(f[3]);
}

}  // namespace

BanMaskParts split_ban_mask(std::string_view mask) {
  const std::size_t bang = mask.find('!');
  if (bang != std::string_view::npos) {
    return {mask_part(mask.substr(0, bang), false), mask_part(mask.substr(bang + 1), true)};
  }
  if (mask.empty()) return {};
  if (mask.find('.') != std::string_view::npos) return {std::nullopt, mask_part(mask, true)};
  return {mask_part(mask, false), std::nullopt};
}

std::optional<std::string> decode_ban_target(const protocol::Message& message, LinkTextMode mode) {
  auto fields = read_link_fields(message, {8014}, mode);
  if (!fields || fields->size() != 1) return std::nullopt;
  return std::move((*fields)[0]);
}

std::optional<BanEntryRecord> decode_ban_entry(const protocol::Message& message, LinkTextMode mode) {
  auto fields = read_link_fields(message, {8024}, mode);
  if (!fields || fields->size() != 8) return std::nullopt;
  auto& f = *fields;
  BanEntryRecord record;
  read_head(record, f);
  record.last_attempt = parse_decimal_i64(f[4]);
  record.using_value = std::move(f[5]);
  record.tries = parse_decimal_i64(f[6]);
  record.reason = std::move(f[7]);
  return record;
}

std::optional<BanEntryRecord> decode_ban_entry_short(const protocol::Message& message, LinkTextMode mode) {
  auto fields = read_link_fields(message, {8024}, mode);
  if (!fields || fields->size() < 4) return std::nullopt;
  BanEntryRecord record;
  read_head(record, *fields);
  const std::string_view payload = message.payload.view();
  if (auto rest = protocol::locate_field(payload, 4)) {
    auto reason = decode_link_field(mode, rest->in(payload));
    if (!reason) return std::nullopt;
    record.reason = std::move(*reason);
  }
  return record;
}

std::optional<std::pair<protocol::Message, protocol::Message>> encode_ban_pair(std::string_view target,
                                                                              const BanEntryRecord& record,
                                                                              LinkTextMode mode) {
  auto kill = text_message(8014, target, mode);
  if (!kill) return std::nullopt;
  std::string details = record.user_part.value_or("*");
  details += '!';
  details += record.address_part.value_or("*");
  details += ' ';
  details += channels::quote_field_if_spaced(record.admin);
  details += ' ';
  details += std::to_string(record.banned_at);
  details += ' ';
  details += std::to_string(record.expires_at);
  details += ' ';
  details += record.reason;
  auto ban = text_message(8021, details, mode);
  if (!ban) return std::nullopt;
  return std::pair{std::move(*kill), std::move(*ban)};
}

}  // namespace brellix::links
