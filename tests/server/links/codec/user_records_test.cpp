#include "links/codec/user_records.h"

#include <gtest/gtest.h>

#include <array>

#include "codec_test_support.h"
#include "persistence/accounts/credential_encoding.h"
#include "protocol/fields.h"
#include "support/crypto.h"

namespace brellix::links {
namespace {

using testing_support::msg;

LinkUserSnapshot snapshot(std::uint8_t level = 1) {
  LinkUserSnapshot user;
  user.level = level;
  user.nick = "alice";
  user.client = "client 1.0";
  user.ipv4 = 16777343;
  user.password = WipedBytes({'p', 'w'});
  user.counters = {1, 2, 3, 4};
  user.signed_counters = {-1, 5};
  user.extra_count = 9;
  user.credential_value = 42;
  user.data_port = 6699;
  user.user_flag = 1;
  user.speed = 3;
  user.route_id = 1234;
  user.point_balance = 77;
  user.extension.code = 1;
  user.extension.ipv6 = std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return user;
}

std::vector<std::string> fields_of(const protocol::Message& message) {
  auto fields = decode_link_fields(LinkTextMode::Cp932, message.payload.view());
  EXPECT_TRUE(fields);
  return fields.value_or(std::vector<std::string>{});
}

persistence::ApplicationCipher test_cipher() {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  return *persistence::new_aes256_gcm_cipher(key);
}

TEST(UserRecords, EachDialectGetsItsTail) {
  const auto user = snapshot();
  const std::string base = "alice " + persistence::slavanap_encode_password("pw") +
                           " \"client 1.0\" 1 16777343 6699 1 2 3 4 -1 5 3 9 1234 2 42";
  struct Case {
    LinkDialect dialect;
    std::string payload;
  };
  const Case cases[] = {
      {LinkDialect::SlavaNap24, base},
      {LinkDialect::SlavaNap23, base},
      {LinkDialect::Tolvane, base + " 77 0 0 0 0 0"},
      {LinkDialect::Brellix, base + " 77 brellix-ext1 2 2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto message = encode_user_sync(user, nullptr, nullptr, c.dialect);
    ASSERT_TRUE(message) << link_dialect_name(c.dialect);
    EXPECT_EQ(message->message_type, 8013);
    EXPECT_EQ(message->payload.view(), c.payload) << link_dialect_name(c.dialect);
  }
}

TEST(UserRecords, TheConsoleSendsItsPasswordAsItIs) {
  auto console = snapshot(kConsoleLevel);
  console.extension = {};
  console.point_balance.reset();
  auto message = encode_user_sync(console, nullptr, nullptr, LinkDialect::Tolvane);
  ASSERT_TRUE(message);
  const auto fields = fields_of(*message);
  ASSERT_EQ(fields.size(), 23u);
  EXPECT_EQ(fields[1], "pw");
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 17, fields.end()),
            (std::vector<std::string>{"0", "1", "0", "0", "", "0"}));
  auto brellix = encode_user_sync(console, nullptr, nullptr, LinkDialect::Brellix);
  ASSERT_TRUE(brellix);
  EXPECT_TRUE(brellix->payload.view().ends_with(" 0 brellix-ext1 0 -"));
}

TEST(UserRecords, CredentialsOfRegisteredUsersComeFromTheStoredRow) {
  auto user = snapshot();
  user.registered = true;
  EXPECT_FALSE(encode_user_sync(user, nullptr, nullptr, LinkDialect::SlavaNap24));

  const auto cipher = test_cipher();
  const std::string secret = "s3cret";
  auto sealed = persistence::encrypt_with_application_secret(cipher, support::as_bytes(secret));
  ASSERT_TRUE(sealed);
  persistence::LinkedAccountRow row;
  row.password_ciphertext = *sealed;
  row.credential_encoding = "raw";
  row.state_bits = 3;

  auto credential = link_credential_text(user, &row, &cipher);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->text.view(), persistence::slavanap_encode_password(secret));
  EXPECT_EQ(credential->state_bits, 3);
  EXPECT_EQ(credential->credential_value, 42);
  auto message = encode_user_sync(user, &row, &cipher, LinkDialect::SlavaNap24);
  ASSERT_TRUE(message);
  const auto fields = fields_of(*message);
  EXPECT_EQ(fields[1], persistence::slavanap_encode_password(secret));
  EXPECT_EQ(fields[15], "3");  // user flag 1 * 2 + state bit 0

  row.credential_encoding = "slavanap_encoded";
  EXPECT_EQ(link_credential_text(user, &row, &cipher)->text.view(), secret);

  // No cipher, no ciphertext, a ciphertext shorter than its nonce, a tampered one.
  EXPECT_FALSE(link_credential_text(user, &row, nullptr));
  auto missing = row;
  missing.password_ciphertext.reset();
  EXPECT_FALSE(link_credential_text(user, &missing, &cipher));
  auto short_row = row;
  short_row.password_ciphertext = persistence::Blob(11, 1);
  EXPECT_FALSE(link_credential_text(user, &short_row, &cipher));
  auto tampered = row;
  tampered.password_ciphertext->back() ^= 1;
  EXPECT_FALSE(link_credential_text(user, &tampered, &cipher));
  EXPECT_FALSE(encode_user_sync(user, &tampered, &cipher, LinkDialect::Brellix));
}

TEST(UserRecords, TheReaderReadsWhatTheWriterWrote) {
  auto message = encode_user_sync(snapshot(), nullptr, nullptr, LinkDialect::Brellix);
  ASSERT_TRUE(message);
  auto record = decode_user_sync(*message, LinkTextMode::Cp932, LinkDialect::Brellix);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->nick, "alice");
  EXPECT_EQ(record->credential.view(), persistence::slavanap_encode_password("pw"));
  EXPECT_EQ(record->client, "client 1.0");
  EXPECT_EQ(record->level, 1u);
  EXPECT_EQ(record->ipv4, 16777343u);
  EXPECT_EQ(record->data_port, 6699);
  EXPECT_EQ(record->counter1, 1);
  EXPECT_EQ(record->counter4, 4);
  EXPECT_EQ(record->counter5, -1);
  EXPECT_EQ(record->counter6, 5);
  EXPECT_EQ(record->speed, 3);
  EXPECT_EQ(record->extra_count, 9);
  EXPECT_EQ(record->route_id, 1234);
  EXPECT_EQ(record->flags, 2);
  EXPECT_EQ(record->credential_value, 42);
  EXPECT_EQ(record->point_balance, 77);
  EXPECT_EQ(record->extension_code, 1);
  ASSERT_TRUE(record->ipv6);
  EXPECT_EQ((*record->ipv6)[15], 1);

  // The same bytes read for a build-"19" peer of another product carry no extras.
  auto plain = decode_user_sync(*message, LinkTextMode::Cp932, LinkDialect::SlavaNap24);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->point_balance);
  EXPECT_EQ(plain->extension_code, 255);
  EXPECT_FALSE(plain->ipv6);
  auto tolvane = decode_user_sync(*message, LinkTextMode::Cp932, LinkDialect::Tolvane);
  ASSERT_TRUE(tolvane);
  EXPECT_EQ(tolvane->point_balance, 77);
  EXPECT_EQ(tolvane->extension_code, 255);
}

// A 17-field record with field `index` replaced.
std::string record_with(std::size_t index, std::string_view value, std::string_view tail = "") {
  std::vector<std::string> fields{"bob", "cred", "client", "2", "1", "6699", "1", "2", "3", "4",
                                  "5", "6", "3", "9", "77", "0", "10"};
  fields[index] = std::string(value);
  std::string payload;
  for (const auto& field : fields) {
    if (!payload.empty()) payload += ' ';
    payload += field;
  }
  return payload + std::string(tail);
}

TEST(UserRecords, EveryBadNumberButTheRouteIdFallsBack) {
  const std::string sixteen_fields = "a b c 1 2 3 4 5 6 7 8 9 10 11 12 13";
  EXPECT_FALSE(decode_user_sync(msg(8013, sixteen_fields), LinkTextMode::Cp932, LinkDialect::Brellix));
  EXPECT_TRUE(decode_user_sync(msg(8013, sixteen_fields + " 14"), LinkTextMode::Cp932, LinkDialect::Brellix));
  EXPECT_FALSE(decode_user_sync(msg(8011, record_with(0, "bob")), LinkTextMode::Cp932, LinkDialect::Brellix));
  for (std::string_view route : {"0", "+12", "012", "2147483648", "x"}) {
    EXPECT_FALSE(decode_user_sync(msg(8012, record_with(14, route)), LinkTextMode::Cp932, LinkDialect::Brellix))
        << route;
  }

  auto read = [](std::size_t index, std::string_view value) {
    auto record = decode_user_sync(msg(8012, record_with(index, value)), LinkTextMode::Cp932, LinkDialect::SlavaNap24);
    EXPECT_TRUE(record) << index << "=" << value;
    return record.value_or(LinkUserRecord{});
  };
  EXPECT_EQ(read(3, "7").level, 1u);
  EXPECT_EQ(read(3, "-1").level, 1u);
  EXPECT_EQ(read(3, "0").level, 0u);
  EXPECT_EQ(read(3, "x").level, 1u);
  EXPECT_EQ(read(4, "-1").ipv4, 4294967295u);
  EXPECT_EQ(read(5, "0x1A0B").data_port, 0x1A0B);
  EXPECT_EQ(read(6, "70000").counter1, 4464);
  EXPECT_EQ(read(6, "x").counter1, 0);
  EXPECT_EQ(read(8, "65535").counter3, -1);
  EXPECT_EQ(read(10, "a").counter5, -1);
  EXPECT_EQ(read(10, "4294967296").counter5, -1);
  EXPECT_EQ(read(11, "$FFFE").counter6, -2);
  EXPECT_EQ(read(12, "+9").speed, 9);
  EXPECT_EQ(read(12, "256").speed, 0);
  EXPECT_EQ(read(12, "-1").speed, 0);
  EXPECT_EQ(read(15, "x").flags, 0);
  EXPECT_EQ(read(16, "-5").credential_value, 0);
  EXPECT_EQ(read(16, "9223372036854775808").credential_value, 0);

  auto seventeen = decode_user_sync(msg(8012, record_with(0, "bob")), LinkTextMode::Cp932, LinkDialect::Brellix);
  ASSERT_TRUE(seventeen);
  EXPECT_FALSE(seventeen->point_balance);
  EXPECT_EQ(seventeen->extension_code, 255);
}

TEST(UserRecords, ExtensionFieldsNeedTheMarker) {
  auto read = [](std::string_view tail) {
    return decode_user_sync(msg(8013, record_with(0, "bob", tail)), LinkTextMode::Cp932, LinkDialect::Brellix);
  };
  auto zero = read(" 5 brellix-ext1 0 ::1");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->extension_code, 255);
  ASSERT_TRUE(zero->ipv6);
  auto dash = read(" 5 brellix-ext1 4 -");
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->extension_code, 3);
  EXPECT_FALSE(dash->ipv6);
  auto other = read(" 5 brellix-ext2 4 ::1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->extension_code, 255);
  EXPECT_FALSE(other->ipv6);
  auto nineteen = read(" 5 brellix-ext1");
  ASSERT_TRUE(nineteen);
  EXPECT_EQ(nineteen->point_balance, 5);
  EXPECT_EQ(nineteen->extension_code, 255);
  auto big_balance = read(" 2147483648");
  ASSERT_TRUE(big_balance);
  EXPECT_FALSE(big_balance->point_balance);
}

}  // namespace
}  // namespace brellix::links
