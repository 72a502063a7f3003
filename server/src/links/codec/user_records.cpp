#include "links/codec/user_records.h"

#include "links/codec/link_fields.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/passwords.h"
#include "protocol/scalars.h"
#include "support/crypto.h"
#include "support/ip_address.h"
#include "support/unicode.h"

namespace brellix::links {

namespace {

constexpr std::size_t kBaseFields = 17;

WipedBytes wiped_copy(std::string_view text) {
  return WipedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Fields read through `parse_int_literal`, narrowed to their low 16 bits.
std::uint16_t low16(std::string_view text, std::uint16_t fallback) {
  auto value = protocol::parse_int_literal(text);
  return value ? static_cast<std::uint16_t>(static_cast<std::uint32_t>(*value)) : fallback;
}

std::int16_t low16_signed(std::string_view text, std::int16_t fallback) {
  auto value = protocol::parse_int_literal(text);
  return value ? static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(*value))) : fallback;
}

std::uint8_t parse_speed(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 3) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 255 ? static_cast<std::uint8_t>(value) : 0;
}

// The extension's IPv6 field: one IPv6 address, else none ("-" included).
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  auto address = support::parse_ip_address(text);
  if (!address || address->family != support::IpFamily::V6) return std::nullopt;
  return address->bytes;
}

}  // namespace

std::optional<LinkCredential> link_credential_text(const LinkUserSnapshot& snapshot,
                                                   const persistence::LinkedAccountRow* stored_row,
                                                   const persistence::ApplicationCipher* cipher) {
  if (stored_row) {
    const auto& stored = stored_row->password_ciphertext;
    if (!cipher || !stored || stored->size() < support::kAesGcmNonceSize) return std::nullopt;
    const std::span<const std::uint8_t> bytes(*stored);
    auto clear = persistence::decrypt_aes_gcm(*cipher, bytes.first(support::kAesGcmNonceSize),
                                              bytes.subspan(support::kAesGcmNonceSize));
    if (!clear) return std::nullopt;
    WipedBytes plaintext(std::move(*clear));
    if (stored_row->credential_encoding == "slavanap_encoded") {
      return LinkCredential{std::move(plaintext), stored_row->state_bits, snapshot.credential_value};
    }
    std::string encoded = persistence::slavanap_encode_password(plaintext.view());
    LinkCredential credential{wiped_copy(encoded), stored_row->state_bits, snapshot.credential_value};
    persistence::wipe_secret(encoded);
    return credential;
  }
  if (snapshot.registered) return std::nullopt;
  if (snapshot.level == kConsoleLevel) {
    return LinkCredential{snapshot.password, 0, snapshot.credential_value};
  }
  std::string encoded = persistence::slavanap_encode_password(snapshot.password.view());
  LinkCredential credential{wiped_copy(encoded), 0, snapshot.credential_value};
  persistence::wipe_secret(encoded);
  return credential;
}

std::optional<protocol::Message> encode_user_sync(const LinkUserSnapshot& snapshot,
                                                  const persistence::LinkedAccountRow* stored_row,
                                                  const persistence::ApplicationCipher* cipher,
                                                  LinkDialect dialect) {
  auto credential = link_credential_text(snapshot, stored_row, cipher);
  if (!credential || !support::is_valid_utf8(credential->text.view())) return std::nullopt;
  LinkMessageWriter writer(LinkTextMode::Cp932, 192);
  writer.push_text_field(snapshot.nick);
  writer.push_text_field(credential->text.view());
  writer.push_text_field(snapshot.client);
  writer.push_number_field(snapshot.level);
  writer.push_u64_field(snapshot.ipv4.value_or(0));
  writer.push_u16_field(snapshot.data_port);
  for (std::uint64_t counter : snapshot.counters) writer.push_u64_field(counter);
  for (std::int64_t counter : snapshot.signed_counters) writer.push_number_field(counter);
  writer.push_u8_field(snapshot.speed);
  writer.push_u64_field(snapshot.extra_count);
  writer.push_i32_field(snapshot.route_id);
  writer.push_u64_field(static_cast<std::uint64_t>(snapshot.user_flag) * 2 +
                        static_cast<std::uint64_t>(credential->state_bits & 1));
  writer.push_u64_field(static_cast<std::uint64_t>(credential->credential_value));
  writer.push_dialect_trailer(dialect, static_cast<std::int64_t>(snapshot.point_balance.value_or(0)),
                              snapshot.level == kConsoleLevel);
  if (dialect == LinkDialect::Brellix) {
    writer.push_text_field(kExtensionMarker);
    const char digit = static_cast<char>('0' + static_cast<std::uint8_t>(snapshot.extension.code + 1) % 10);
    writer.push_raw_field(std::string_view(&digit, 1));
    writer.push_text_field(snapshot.extension.ipv6 ? ipv6_text(*snapshot.extension.ipv6) : std::string("-"));
  }
  return writer.finish(8013);
}

std::optional<LinkUserRecord> decode_user_sync(const protocol::Message& message, LinkTextMode mode,
                                               LinkDialect dialect) {
  auto decoded = read_link_fields(message, {8012, 8013}, mode);
  if (!decoded) return std::nullopt;
  std::vector<std::string>& f = *decoded;
  if (f.size() < kBaseFields) {
    for (auto& field : f) persistence::wipe_secret(field);
    return std::nullopt;
  }
  LinkUserRecord record;
  record.credential = wiped_copy(f[1]);
  persistence::wipe_secret(f[1]);
  auto route = protocol::parse_positive_decimal(f[14]);
  if (!route) {
    for (auto& field : f) persistence::wipe_secret(field);
    return std::nullopt;
  }
  record.route_id = static_cast<std::int32_t>(*route);
  record.nick = std::move(f[0]);
  record.client = std::move(f[2]);
  const auto level = try_parse_decimal_i64(f[3]);
  record.level = level && *level >= 0 && *level <= 5 ? static_cast<std::uint64_t>(*level) : 1;
  record.ipv4 = parse_decimal_u32(f[4]);
  record.data_port = low16(f[5], 0);
  record.counter1 = low16(f[6], 0);
  record.counter2 = low16(f[7], 0);
  record.counter3 = low16_signed(f[8], 0);
  record.counter4 = low16_signed(f[9], 0);
  record.counter5 = low16_signed(f[10], -1);
  record.counter6 = low16_signed(f[11], -1);
  record.speed = parse_speed(f[12]);
  record.extra_count = low16(f[13], 0);
  record.flags = low16(f[15], 0);
  const std::int64_t value = parse_decimal_i64(f[16]);
  record.credential_value = value < 1 ? 0 : value;
  if (carries_points(dialect)) record.point_balance = parse_field_i32(f, 17);
  if (dialect == LinkDialect::Brellix && f.size() >= 20 && f[18] == kExtensionMarker) {
    if (f[19].size() == 1 && f[19][0] >= '1' && f[19][0] <= '4') {
      record.extension_code = static_cast<std::uint8_t>(f[19][0] - '1');
    }
    if (f.size() >= 21) record.ipv6 = parse_ipv6(f[20]);
  }
  return record;
}

}  // namespace brellix::links
