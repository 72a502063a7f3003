// The consent document: every key defaulted, unknown keys skipped, null as
// absent for the three optional keys, and the written form.
#include "settings/consent_document.h"

#include <gtest/gtest.h>

#include "sub_document_paths.h"

namespace brellix::settings {
namespace {

using testing::Case;
using testing::check_cases;
using testing::paths_of;
using testing::read_text_as;

const auto kConsent = paths_of(&deserialize_consent_document, &deserialize_consent_document_value);

ConsentDocument with(void (*change)(ConsentDocument&)) {
  ConsentDocument document;
  change(document);
  return document;
}

TEST(ConsentDocument, DefaultsAndGivenValuesOnBothPaths) {
  const ConsentDocument defaults{false, std::nullopt, std::nullopt, std::nullopt, true, false, true, 9, 24, 7};
  EXPECT_EQ(ConsentDocument{}, defaults);
  struct Row {
    std::string_view json;
    ConsentDocument expected;
  };
  const Row rows[] = {
      {"{}", defaults},
      {"[]", defaults},
      {R"({"enabled":true,"theme":{"dark":[1,{"x":null}]}})", with([](ConsentDocument& d) { d.enabled = true; })},
      {R"({"body":null,"acceptPhrase":null,"acceptPhrases":null})", defaults},
      {R"({"body":""})", with([](ConsentDocument& d) { d.body = ""; })},
      {R"({"acceptPhrases":["yes","ok"]})",
       with([](ConsentDocument& d) { d.accept_phrases = std::vector<std::string>{"yes", "ok"}; })},
      {R"({"acceptPhrases":[]})", with([](ConsentDocument& d) { d.accept_phrases.emplace(); })},
      {R"({"mistypeBanAttempts":0,"mistypeBanHours":65535,"retentionDays":1})",
       with([](ConsentDocument& d) {
         d.mistype_ban_attempts = 0;
         d.mistype_ban_hours = 65535;
         d.retention_days = 1;
       })},
      {"[true]", with([](ConsentDocument& d) { d.enabled = true; })},
      {R"([true,null,"yes"])", with([](ConsentDocument& d) {
         d.enabled = true;
         d.accept_phrase = "yes";
       })},
      {R"([false,"b","p",["q"],false,true,false,1,2,3])", {false, "b", "p", std::vector<std::string>{"q"}, false,
                                                           true, false, 1, 2, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(read_text_as(row.json, &deserialize_consent_document), row.expected);
    EXPECT_EQ(deserialize_consent_document_value(nlohmann::json::parse(row.json)), row.expected);
  }
}

TEST(ConsentDocument, FailureWords) {
  const Case cases[] = {
      {&kConsent, R"({"acceptPhrases":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 23"},
      {&kConsent, R"({"mistypeBanAttempts":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 27"},
      {&kConsent, R"({"mistypeBanAttempts":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 24"},
      {&kConsent, R"({"mistypeBanAttempts":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 25"},
      {&kConsent, R"({"chatBlock":null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {&kConsent, R"({"retentionDays":1,"retentionDays":1})", "duplicate field `retentionDays` at line 1 column 34", "ok"},
      {&kConsent, R"({"body":null,"body":null})", "duplicate field `body` at line 1 column 19", "ok"},
      {&kConsent, "[false,null,null,null,true,false,true,9,24,7,1]", "trailing characters at line 1 column 46",
       "invalid length 11, expected fewer elements in array"},
      {&kConsent, "false", "invalid type: boolean `false`, expected struct ConsentDocument at line 1 column 5"},
      // A skipped value must still be well-formed JSON.
      {&kConsent, R"({"theme":[1,}})", "expected value at line 1 column 13", "-"},
  };
  check_cases(cases);
}

TEST(ConsentDocument, WrittenWithoutAbsentTextsNorThePhraseList) {
  JsonTextWriter defaults;
  ConsentDocumentCodec::write(defaults, ConsentDocument{});
  EXPECT_EQ(defaults.text(),
            R"({"enabled":false,"chatBlock":true,"transferBlock":false,"mistypeBanEnabled":true,)"
            R"("mistypeBanAttempts":9,"mistypeBanHours":24,"retentionDays":7})");

  auto read = read_text_as(R"({"enabled":true,"body":"agree to {phrase}","acceptPhrases":["yes"]})",
                           &deserialize_consent_document);
  ASSERT_TRUE(read);
  JsonTextWriter writer;
  ConsentDocumentCodec::write(writer, *read);
  EXPECT_EQ(writer.text(),
            R"({"enabled":true,"body":"agree to {phrase}","chatBlock":true,"transferBlock":false,)"
            R"("mistypeBanEnabled":true,"mistypeBanAttempts":9,"mistypeBanHours":24,"retentionDays":7})");
  ConsentDocument expected = *read;
  expected.accept_phrases.reset();
  EXPECT_EQ(read_text_as(writer.text(), &deserialize_consent_document), expected);
}

TEST(ConsentDocument, SkippedValuesOfAnyDepthUseNoStackNorNestingBudget) {
  constexpr std::size_t kDepth = 500000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(read_text_as(R"({"theme":)" + deep + R"(,"enabled":true})", &deserialize_consent_document),
            with([](ConsentDocument& d) { d.enabled = true; }));
  auto unterminated = read_text_as(R"({"theme":)" + std::string(kDepth, '['), &deserialize_consent_document);
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().message, "EOF while parsing a list");
}

}  // namespace
}  // namespace brellix::settings
