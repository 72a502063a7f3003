#include "observability/text_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brellix::observability {
namespace {

TEST(TruncateText, CutsAtCharacterBoundary) {
  EXPECT_EQ(truncate_text_256("short"), "short");
  const std::string ascii(300, 'a');
  EXPECT_EQ(truncate_text_256(ascii).size(), 256u);
  // 255 ASCII bytes then a 3-byte character: the character does not fit.
  const std::string mixed = std::string(255, 'a') + "\xE3\x81\x82" + "b";
  EXPECT_EQ(truncate_text_256(mixed), std::string(255, 'a'));
  // 254 + 3 bytes = 257: cut before the character too.
  EXPECT_EQ(truncate_utf8(std::string(254, 'a') + "\xE3\x81\x82", 256), std::string(254, 'a'));
  EXPECT_EQ(truncate_utf8(std::string(253, 'a') + "\xE3\x81\x82", 256), std::string(253, 'a') + "\xE3\x81\x82");
}

TEST(SensitiveKey, NormalisedNamesAndSuffixes) {
  struct Case {
    const char* key;
    bool sensitive;
  };
  const Case cases[] = {
      {"password", true},     {"Password", true},      {"API key", true},     {"api_key", true},
      {"apiKey", true},       {"link-secret", true},   {"linkSecret", true},  {"Authorization", true},
      {"cookie", true},       {"token", true},         {"path", true},        {"search", true},
      {"adminPassword", true}, {"client_secret", true}, {"csrfToken", true},  {"searches", false},
      {"username", false},    {"paths", false},        {"tokenCount", false}, {"ip", false},
      // Longer than any word: only the ends count, and separators do not
      // count towards the length.
      {"previous_administrator_password", true}, {"outgoing_link_shared_secret", true},
      {"very_long_session_refresh_token", true},  {"a_very_long_field_name_of_paths", false},
      {"a_p_i_-_k_e_y_-_-_-_-", true}, {"C - O - O - K - I - E", true},
      {"authorizationheadervalue", false},        {"xauthorization", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_key(c.key), c.sensitive) << c.key;
}

TEST(RedactJson, WalksObjectsAndArrays) {
  const auto input = nlohmann::json::parse(
      R"({"user":"alice","password":"x","nested":{"token":{"a":1},"keep":[1,{"secret":"s","ok":2}]}})");
  const auto out = redact_json_value(input, false);
  EXPECT_EQ(out.dump(),
            R"({"nested":{"keep":[1,{"ok":2,"secret":"[REDACTED]"}],"token":"[REDACTED]"},"password":"[REDACTED]","user":"alice"})");
  EXPECT_EQ(redact_json_value(input, true), nlohmann::json("[REDACTED]"));
}

}  // namespace
}  // namespace brellix::observability
