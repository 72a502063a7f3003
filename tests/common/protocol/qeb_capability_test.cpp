#include "protocol/qeb/capability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::protocol::qeb {
namespace {

TEST(QebCapabilityTest, ListAndFingerprintPayloads) {
  const std::vector<std::uint16_t> numbers = {9203, 9400, 0, 65535};
  EXPECT_EQ(encode_capability_list_payload("S", numbers).view(), "S 9203 9400 0 65535");
  EXPECT_EQ(encode_capability_list_payload("S", {}).view(), "S");

  Fingerprint value;
  value.fill(0xAB);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(encode_fingerprint_payload("fp", value).view(), "fp " + ab);
}

TEST(QebCapabilityTest, FingerprintDeclaration) {
  using Kind = FingerprintDeclaration::Kind;
  const std::string zeros(64, '0');
  std::string mixed;
  for (int i = 0; i < 32; ++i) mixed += "0f";
  std::string upper = zeros;
  upper[10] = 'F';
  struct Case {
    std::string payload;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"withdraw", Kind::Withdraw},
      {"Withdraw", Kind::Invalid},
      {"withdraw ", Kind::Invalid},
      {"declare", Kind::Invalid},
      {"declare ", Kind::Invalid},
      {"declare " + zeros, Kind::Declare},
      {"declare " + mixed, Kind::Declare},
      {"declare " + upper, Kind::Invalid},
      {"declare " + zeros.substr(1), Kind::Invalid},
      {"declare " + zeros + "0", Kind::Invalid},
      {"declare_" + zeros, Kind::Invalid},
      {"", Kind::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fingerprint_declaration(c.payload).kind, c.kind) << c.payload;
  }
  Fingerprint expected;
  expected.fill(0x0f);
  EXPECT_EQ(parse_fingerprint_declaration("declare " + mixed).value, expected);
  EXPECT_EQ(parse_fingerprint_declaration("declare " + zeros).value, Fingerprint{});
}

TEST(QebCapabilityTest, CapabilityOffer) {
  struct Case {
    std::string payload;
    std::optional<CapabilityOffer> expected;
  };
  const std::vector<Case> cases = {
      {"1", CapabilityOffer{1, {}}},
      {"1 9210 9274", CapabilityOffer{1, {9210, 9274}}},
      {"0 9210 9210", CapabilityOffer{0, {9210, 9210}}},
      {"001 09210", CapabilityOffer{1, {9210}}},
      {"1 ", std::nullopt},
      {"1  9210", std::nullopt},
      {"1 x", std::nullopt},
      {"65536", std::nullopt},
      {"1 65536", std::nullopt},
      // Numbers are digits only: a sign on the version or on a capability
      // makes the offer malformed.
      {"+1 9210", std::nullopt},
      {"1 +9210", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_capability_offer(c.payload), c.expected) << c.payload;
  }
}

TEST(QebCapabilityTest, AcceptedCapabilityCodes) {
  struct Case {
    std::string ours;
    std::string theirs;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"chat,im,CHAT,xfer,chat", "chat,xfer", {0, 4, 0}},
      {"search,browse,im", "im,browse,search", {3, 2, 1}},
      {"-", "chat", {}},
      {"chat", "-", {}},
      {"chat, im", "chat,im", {0}},
      {"chat,,im", "im", {1}},
      {"", "chat", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted_capability_codes(c.ours, c.theirs), c.expected) << c.ours << " / " << c.theirs;
  }
}

TEST(QebCapabilityTest, ServerNames) {
  const std::string name63(63, 'a');
  const std::string name64(64, 'a');
  EXPECT_EQ(read_server_name_list("a.b-c_1 " + name63),
            (std::vector<std::string>{"a.b-c_1", name63}));
  EXPECT_EQ(read_server_name_list("solo"), (std::vector<std::string>{"solo"}));
  for (const std::string& bad : {name64, std::string("a  b"), std::string("a "), std::string(""),
                                 std::string("a@b"), std::string("caf\xc3\xa9"), std::string("a b\x7f")}) {
    EXPECT_FALSE(read_server_name_list(bad).has_value()) << bad;
  }

  // The item reader stops at the first bad item and reports it.
  ListItemCursor cursor("ok bad@ later", ' ');
  bool error = false;
  EXPECT_EQ(next_server_name_item(cursor, error), "ok");
  EXPECT_FALSE(error);
  EXPECT_FALSE(next_server_name_item(cursor, error).has_value());
  EXPECT_TRUE(error);

  const std::vector<std::string> good = {"a", name63};
  const auto checked = check_server_name_list(good);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->data(), good.data());
  const std::vector<std::string> bad = {"a", name64};
  const auto refused = check_server_name_list(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().field, "srv");
  EXPECT_TRUE(check_server_name_list({}).has_value());
}

TEST(QebCapabilityTest, ShareDoneReply) {
  EXPECT_EQ(format_share_done_reply(0, 18446744073709551615ULL), "0 18446744073709551615");
}

}  // namespace
}  // namespace brellix::protocol::qeb
