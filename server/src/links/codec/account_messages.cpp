#include "links/codec/account_messages.h"

#include "encoding/cp932.h"
#include "links/codec/link_fields.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/smtp_settings.h"
#include "protocol/scalars.h"

namespace brellix::links {

namespace {

// 2000-01-01 05:00:00 UTC: the time a bad 8026 time field stands for.
constexpr std::uint64_t kBadTimeFallback = 946702800;

std::uint64_t positive_literal(std::string_view text, std::uint64_t bad) {
  auto value = protocol::parse_int_literal(text);
  if (!value) return bad;
  return *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

std::uint8_t account_level(std::string_view text) {
  const auto level = try_parse_decimal_i64(text);
  return level && *level >= 0 && *level <= 5 ? static_cast<std::uint8_t>(*level) : 1;
}

// Fields 0 to 7, shared by 8026 and 8020; `last_seen_bad` is what a bad
// last-seen field gives.
RegisteredAccountRecord read_account_head(std::vector<std::string>& f, std::uint64_t last_seen_bad) {
  RegisteredAccountRecord record;
  record.nick = f[0];
  record.credential = WipedBytes(std::vector<std::uint8_t>(f[1].begin(), f[1].end()));
  persistence::wipe_secret(f[1]);
  record.level = account_level(f[2]);
  record.downloads = positive_literal(f[3], 0);
  record.uploads = positive_literal(f[4], 0);
  record.last_ipv4 = parse_decimal_u32(f[5]);
  record.last_seen = positive_literal(f[6], last_seen_bad);
  record.state_bits = positive_literal(f[7], 0);
  return record;
}

void wipe_fields(std::vector<std::string>& fields) {
  for (auto& field : fields) persistence::wipe_secret(field);
}

// The decoded fields of an account message with at least `count` of them;
// a refused payload is wiped, credential included.
std::optional<std::vector<std::string>> account_fields(const protocol::Message& message, std::uint16_t type,
                                                       LinkTextMode mode, std::size_t count) {
  auto fields = read_link_fields(message, {type}, mode);
  if (fields && fields->size() < count) {
    wipe_fields(*fields);
    return std::nullopt;
  }
  return fields;
}

}  // namespace

std::optional<protocol::Message> encode_registered_account(const RegisteredAccountRecord& record) {
  auto nick = encoding::encode_cp932(record.nick);
  if (!nick) return std::nullopt;
  std::string payload;
  payload.reserve(nick->size() + record.credential.size() + 64);
  push_quoted_field(payload, *nick);
  payload.push_back(' ');
  push_quoted_field(payload, record.credential.view());
  for (const std::string& number :
       {std::to_string(record.level), std::to_string(record.downloads), std::to_string(record.uploads),
        std::to_string(record.last_ipv4), std::to_string(record.last_seen), std::to_string(record.state_bits)}) {
    payload.push_back(' ');
    push_quoted_field(payload, number);
  }
  auto message = protocol::Message{8020, protocol::SharedBytes::copy_of(payload)};
  persistence::wipe_secret(payload);
  return message;
}

std::optional<protocol::Message> encode_registered_account_ext(const RegisteredAccountRecord& record,
                                                               const AccountEmail& email) {
  auto plain = encode_registered_account(record);
  if (!plain) return std::nullopt;
  std::string address = "-";
  if (email.send && email.address) {
    auto checked = persistence::validate_email_address(*email.address);
    if (!checked) return std::nullopt;
    address = std::move(*checked);
  }
  std::string payload(plain->payload.view());
  payload += ' ';
  payload += kExtensionMarker;
  if (email.send) {
    payload += ' ';
    payload += address;
  }
  auto message = protocol::Message{8020, protocol::SharedBytes::copy_of(payload)};
  persistence::wipe_secret(payload);
  return message;
}

std::optional<protocol::Message> encode_user_stats(const UserStatsRecord& record, std::int64_t point_balance,
                                                   LinkDialect dialect) {
  if (!carries_points(dialect)) return std::nullopt;
  LinkMessageWriter writer(LinkTextMode::Cp932);
  writer.push_text_field(record.nick);
  writer.push_u64_field(record.first);
  writer.push_u64_field(record.second);
  for (std::int64_t figure : record.signed_figures) writer.push_number_field(figure);
  writer.push_u8_field(record.byte_figure);
  writer.push_u64_field(record.last);
  writer.push_dialect_trailer(dialect, point_balance, record.level == 5);
  return writer.finish(8017);
}

std::optional<RegisteredAccountRecord> decode_registered_account(const protocol::Message& message,
                                                                 LinkTextMode mode, LinkDialect dialect) {
  auto fields = account_fields(message, 8026, mode, 11);
  if (!fields) return std::nullopt;
  auto& f = *fields;
  RegisteredAccountRecord record = read_account_head(f, kBadTimeFallback);
  record.created = positive_literal(f[8], kBadTimeFallback);
  record.created_by = std::move(f[9]);
  record.last_set_by = std::move(f[10]);
  record.has_creation_data = true;
  if (dialect == LinkDialect::Brellix) record.point_balance = parse_field_i32(f, 11);
  return record;
}

std::optional<RegisteredAccountRecord> decode_registered_account_short(const protocol::Message& message,
                                                                       LinkTextMode mode, LinkDialect dialect) {
  auto fields = account_fields(message, 8026, mode, 8);
  if (!fields) return std::nullopt;
  auto& f = *fields;
  RegisteredAccountRecord record = read_account_head(f, kBadTimeFallback);
  record.state_bits &= 0xf;
  if (dialect == LinkDialect::Tolvane) record.point_balance = parse_field_i32(f, 8);
  return record;
}

std::optional<RegisteredAccountRecord> decode_account_update(const protocol::Message& message,
                                                             LinkTextMode mode, LinkDialect dialect) {
  auto fields = account_fields(message, 8020, mode, 8);
  if (!fields) return std::nullopt;
  auto& f = *fields;
  RegisteredAccountRecord record = read_account_head(f, 0);
  if (!is_build_19(dialect)) record.state_bits &= 0xf;
  return record;
}

AccountExtensionRead decode_account_email(const protocol::Message& message, LinkTextMode mode) {
  auto fields = decode_link_fields(mode, message.payload.view());
  if (!fields) return AccountExtension::NotExtended;
  auto read = read_account_extension(*fields, fields->size());
  wipe_fields(*fields);
  return read;
}

std::optional<UserStatsBalance> decode_user_stats(const protocol::Message& message, LinkTextMode mode) {
  auto fields = read_link_fields(message, {8017}, mode);
  if (!fields) return std::nullopt;
  auto balance = parse_field_i32(*fields, 9);
  if (!balance) return std::nullopt;
  return UserStatsBalance{std::move((*fields)[0]), *balance};
}

}  // namespace brellix::links
