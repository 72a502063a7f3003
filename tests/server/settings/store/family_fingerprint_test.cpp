#include "settings/store/family_fingerprint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/crypto.h"

namespace brellix::settings {
namespace {

using nlohmann::json;

TEST(FamilyFingerprint, IgnoresTopLevelRevisionAndMemberOrder) {
  const auto a = json::parse(R"({"revision":1,"b":{"revision":5,"x":1},"a":[1,"t"]})");
  const auto b = json::parse(R"({"a":[1,"t"],"b":{"x":1,"revision":5},"revision":99})");
  const auto c = json::parse(R"({"a":[1,"t"],"b":{"x":1,"revision":6}})");
  EXPECT_EQ(family_document_fingerprint(a), family_document_fingerprint(b));
  EXPECT_NE(family_document_fingerprint(a), family_document_fingerprint(c));
  const auto fingerprint = family_document_fingerprint(a);
  EXPECT_GE(fingerprint, 1u);
  EXPECT_LE(fingerprint, 9007199254740991u);
  // The value is the low 53 bits of the digest's first 8 bytes, big-endian.
  const auto digest = support::sha256(std::string_view(R"({"a":[1,"t"],"b":{"revision":5,"x":1}})"));
  std::uint64_t expected = 0;
  for (int i = 0; i < 8; ++i) expected = (expected << 8) | digest[static_cast<std::size_t>(i)];
  EXPECT_EQ(fingerprint, expected & 0x001FFFFFFFFFFFFFULL);
}

TEST(FamilyFingerprint, IfMatchRevision) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"42", 42},       {"\"42\"", 42},   {"\"\"42\"\"", 42},  {"+42", 42},         {"  42\t", 42},
      {"-42", {}},      {"4 2", {}},      {"42a", {}},         {"", {}},            {"+", {}},
      {"-", {}},        {"4\xC3\xA9", {}}, {std::nullopt, {}}, {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_if_match_revision(c.header), c.expected) << c.header.value_or("<none>");
  }
  const auto response = revision_conflict_response();
  EXPECT_EQ(response.status, 412u);
  EXPECT_EQ(response.body, R"({"error":"revision_conflict"})");
}

}  // namespace
}  // namespace brellix::settings
