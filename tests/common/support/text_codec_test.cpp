#include "support/text_codec.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::support {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Refusal {
  std::string_view text;
  TextCodecError error;
};
using Decoder = std::expected<Bytes, TextCodecError> (*)(std::string_view);

void expect_refused(Decoder decode, std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    const auto decoded = decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

// RFC 4648 section 10.
struct Rfc4648Case {
  std::string_view data;
  std::string_view standard;
  std::string_view url;
};
constexpr Rfc4648Case kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsRoundTrip) {
  for (const auto& c : kRfc4648) {
    EXPECT_EQ(base64_encode(bytes(c.data)), c.standard);
    EXPECT_EQ(base64_decode(c.standard).value(), bytes(c.data)) << c.standard;
    EXPECT_EQ(base64url_encode(bytes(c.data)), c.url);
    EXPECT_EQ(base64url_decode(c.url).value(), bytes(c.data)) << c.url;
    // The vectors use neither '+' nor '/': unpadded standard equals URL-safe.
    EXPECT_EQ(base64_unpadded_encode(bytes(c.data)), c.url);
    EXPECT_EQ(base64_unpadded_decode(c.url).value(), bytes(c.data)) << c.url;
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoDigits) {
  const Bytes data = {0xFB, 0xFF, 0xBF, 0xFE};
  EXPECT_EQ(base64_encode(data), "+/+//g==");
  EXPECT_EQ(base64url_encode(data), "-_-__g");
  EXPECT_EQ(base64_decode("+/+//g==").value(), data);
  EXPECT_EQ(base64url_decode("-_-__g").value(), data);
  EXPECT_EQ(base64_unpadded_encode(data), "+/+//g");
  EXPECT_EQ(base64_unpadded_decode("+/+//g").value(), data);

  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)).value(), all);
}

TEST(Base64, StandardDecodingIsStrict) {
  const Refusal cases[] = {
      {"Zg", TextCodecError::InvalidLength},          // padding missing
      {"Zm8", TextCodecError::InvalidLength},
      {"Zg=", TextCodecError::InvalidLength},
      {"Zg===", TextCodecError::InvalidLength},
      {"Z===", TextCodecError::InvalidCharacter},     // three padding characters
      {"====", TextCodecError::InvalidCharacter},
      {"Zg==Zg==", TextCodecError::InvalidCharacter}, // padding inside the text
      {"Zm=v", TextCodecError::InvalidCharacter},
      {"Zm9v ", TextCodecError::InvalidLength},
      {"Zm 9", TextCodecError::InvalidCharacter},     // whitespace
      {"Zm9v\tYmF", TextCodecError::InvalidCharacter},
      {"Zm9v\nYmFy", TextCodecError::InvalidLength},
      {"Zm9\nYmFy", TextCodecError::InvalidCharacter},
      {"Zm9-", TextCodecError::InvalidCharacter},     // URL-safe digit
      {"Zm9_", TextCodecError::InvalidCharacter},
      {"Zh==", TextCodecError::NonCanonical},         // unused bits set
      {"Zm9=", TextCodecError::NonCanonical},
      {"Zm9vYmF=", TextCodecError::NonCanonical},
  };
  expect_refused(base64_decode, cases);
}

TEST(Base64, UrlDecodingIsStrict) {
  const Refusal cases[] = {
      {"Zg==", TextCodecError::InvalidCharacter},  // no padding accepted
      {"Zm8=", TextCodecError::InvalidCharacter},
      {"Z", TextCodecError::InvalidLength},
      {"Zm9vY", TextCodecError::InvalidLength},
      {"Zm9+", TextCodecError::InvalidCharacter},  // standard digit
      {"Zm9/", TextCodecError::InvalidCharacter},
      {"Zm 9", TextCodecError::InvalidCharacter},
      {"Zh", TextCodecError::NonCanonical},
      {"Zm9", TextCodecError::NonCanonical},
  };
  expect_refused(base64url_decode, cases);
}

TEST(Base64, UnpaddedStandardDecodingIsStrict) {
  const Refusal cases[] = {
      {"Zg==", TextCodecError::InvalidCharacter},  // no padding accepted
      {"Z", TextCodecError::InvalidLength},
      {"Zm9-", TextCodecError::InvalidCharacter},  // URL-safe digit
      {"Zm9$", TextCodecError::InvalidCharacter},
      {"Zh", TextCodecError::NonCanonical},
      {"Zm9", TextCodecError::NonCanonical},
  };
  expect_refused(base64_unpadded_decode, cases);
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  const Bytes data = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(data), "00017f80abff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_decode("00017f80abff").value(), data);
  EXPECT_EQ(hex_decode("00017F80ABff").value(), data);
  EXPECT_EQ(hex_decode("").value(), Bytes{});

  const Refusal cases[] = {
      {"abc", TextCodecError::InvalidLength},
      {"0g", TextCodecError::InvalidCharacter},
      {" 0", TextCodecError::InvalidCharacter},
      {"0x00", TextCodecError::InvalidCharacter},
      {"-1", TextCodecError::InvalidCharacter},
  };
  expect_refused(hex_decode, cases);
}

TEST(UuidV4, FormVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto uuid = uuid_v4_text();
    ASSERT_TRUE(uuid.has_value());
    const std::string& text = *uuid;
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(text[pos], '-') << text;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(text[pos]), std::string_view::npos)
            << text;
      }
    }
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace brellix::support
