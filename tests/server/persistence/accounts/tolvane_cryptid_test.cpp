// RC6 against the cipher's published test vectors, the cryptid routine and
// the compatibility settings with the login check.
#include "persistence/accounts/tolvane_cryptid.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "support/text_codec.h"

namespace brellix::persistence {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) { return support::hex_decode(text).value(); }

TEST(Rc6, PublishedVectors) {
  struct Case {
    std::string_view key;
    std::string_view plaintext;
    std::string_view ciphertext;
  };
  constexpr Case kCases[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000", "8fc3a53656b1f778c129df4e9848a41e"},
      {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1", "524e192f4715c6231f51f6367ea43f18"},
      {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "6cd61bcb190b30384e8a3f168690ae82"},
      {"0123456789abcdef0112233445566778899aabbccddeeff0", "02132435465768798a9bacbdcedfe0f1",
       "688329d019e505041e52e92af95291d4"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "8f5fbd0510d15fa893fa3fda6e857ec2"},
      {"0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe", "02132435465768798a9bacbdcedfe0f1",
       "c8241816f0d7e48920ad16a1674e5d48"},
  };
  for (const auto& c : kCases) {
    const Rc6 cipher(hex(c.key));
    const auto plain = hex(c.plaintext);
    std::array<std::uint8_t, 16> block{};
    std::copy(plain.begin(), plain.end(), block.begin());
    const auto out = cipher.encrypt_block(block);
    EXPECT_EQ(support::hex_encode(out), c.ciphertext) << c.key;
  }
}

TEST(TolvaneCryptid, ShapeAndRefusals) {
  const auto one = compute_tolvane_cryptid("a", "key");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 4u);
  EXPECT_TRUE(one->ends_with("=="));
  const auto three = compute_tolvane_cryptid("abc", "key");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 4u);
  EXPECT_EQ(three->find('='), std::string::npos);
  // Feedback: the first byte's output depends only on the key; later bytes
  // on what came before.
  EXPECT_EQ(compute_tolvane_cryptid("abc", "key")->substr(0, 1), compute_tolvane_cryptid("abd", "key")->substr(0, 1));
  EXPECT_NE(compute_tolvane_cryptid("abc", "key"), compute_tolvane_cryptid("abc", "other"));
  EXPECT_FALSE(compute_tolvane_cryptid("a😀", "key"));
  EXPECT_FALSE(compute_tolvane_cryptid("abc", "k😀"));
  EXPECT_TRUE(compute_tolvane_cryptid("ユーザー", "鍵"));
}

// The cryptid of "abc" under the empty key, computed by hand from the
// definition: SHA-1 of no bytes as the RC6 key, the zero block encrypted as
// the first register, 8-bit feedback.
TEST(TolvaneCryptid, MatchesTheDefinitionStepByStep) {
  const Rc6 cipher(hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
  auto shift = cipher.encrypt_block(std::array<std::uint8_t, 16>{});
  std::vector<std::uint8_t> out;
  for (std::uint8_t c : std::string_view("abc")) {
    const auto stream = cipher.encrypt_block(shift);
    out.push_back(static_cast<std::uint8_t>(stream[0] ^ c));
    std::rotate(shift.begin(), shift.begin() + 1, shift.end());
    shift.back() = out.back();
  }
  EXPECT_EQ(compute_tolvane_cryptid("abc", ""), support::base64_encode(out));
}

using TolvaneSettings = testing::AccountDatabaseTest;

TEST_F(TolvaneSettings, SwitchKeyAndLoginCheck) {
  EXPECT_EQ(read_tolvane_compat_settings(database_), (TolvaneCompatStatus{false, false}));
  EXPECT_EQ(write_tolvane_compat_settings(database_, true, std::nullopt, "admin"), (TolvaneCompatStatus{true, false}));
  const std::string cryptid = *compute_tolvane_cryptid("Alice", "s3cret");
  EXPECT_EQ(check_tolvane_cryptid_login(database_, "Alice", cryptid), false);  // no key yet

  EXPECT_EQ(write_tolvane_compat_settings(database_, true, "s3cret", "admin"), (TolvaneCompatStatus{true, true}));
  const auto stored = text_of("SELECT json_value FROM app_settings WHERE section = 'tolvane_compat'");
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(check_tolvane_cryptid_login(database_, "Alice", cryptid), true);
  std::string other_case = cryptid;
  for (char& c : other_case) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  EXPECT_EQ(check_tolvane_cryptid_login(database_, "Alice", other_case), false);
  EXPECT_EQ(check_tolvane_cryptid_login(database_, "A😀", cryptid), false);

  // The flag alone keeps the key byte for byte; a new key gets a fresh nonce.
  ASSERT_TRUE(write_tolvane_compat_settings(database_, false, "", "admin"));
  const auto after_flag = text_of("SELECT json_value FROM app_settings WHERE section = 'tolvane_compat'");
  const auto key_of = [](const std::string& json) {
    const auto start = json.find("\"cryptidKey\":\"") + 14;
    return json.substr(start, json.find('"', start) - start);
  };
  EXPECT_EQ(key_of(after_flag), key_of(stored));
  EXPECT_EQ(check_tolvane_cryptid_login(database_, "Alice", cryptid), false);
  ASSERT_TRUE(write_tolvane_compat_settings(database_, true, "s3cret", "admin"));
  EXPECT_NE(text_of("SELECT json_value FROM app_settings WHERE section = 'tolvane_compat'"), stored);
  EXPECT_EQ(check_tolvane_cryptid_login(database_, "Alice", cryptid), true);
  EXPECT_EQ(int_of("SELECT revision FROM app_settings WHERE section = 'tolvane_compat'"), 4);

  exec(
      "UPDATE app_settings SET json_value = '{\"cryptidLoginEnabled\":true,\"cryptidKey\":\"AAAA\",\"x\":1}' WHERE "
      "section = 'tolvane_compat'");
  EXPECT_EQ(check_tolvane_cryptid_login(database_, "Alice", cryptid).error().kind,
            PersistenceErrorKind::InvalidCiphertext);
  ASSERT_TRUE(write_tolvane_compat_settings(database_, false, std::nullopt, "admin"));
  EXPECT_NE(text_of("SELECT json_value FROM app_settings WHERE section = 'tolvane_compat'").find("\"x\":1"),
            std::string::npos);
  exec("UPDATE app_settings SET json_value = '[1]' WHERE section = 'tolvane_compat'");
  EXPECT_EQ(read_tolvane_compat_settings(database_), (TolvaneCompatStatus{false, false}));
}

}  // namespace
}  // namespace brellix::persistence
