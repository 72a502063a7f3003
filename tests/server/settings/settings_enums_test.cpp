// The settings enumerations: every table's words and numbering, the forms a
// value may take in JSON text and in a parsed value, and the failure words.
#include "settings/settings_enums_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brellix::settings {
namespace {

template <SettingsEnum E>
std::string text_outcome(std::string_view json) {
  auto result = read_whole_text<E>(json, &deserialize_enum_text<E>);
  return result ? "value " + std::to_string(static_cast<int>(*result)) : describe(result.error());
}

template <SettingsEnum E>
std::string value_outcome(std::string_view json) {
  auto result = read_enum_value<E>(nlohmann::json::parse(json));
  return result ? "value " + std::to_string(static_cast<int>(*result)) : describe(result.error());
}

template <SettingsEnum E>
void expect_numbering(std::initializer_list<std::string_view> words) {
  int i = 0;
  for (std::string_view w : words) {
    const std::string json = "\"" + std::string(w) + "\"";
    EXPECT_EQ(text_outcome<E>(json), "value " + std::to_string(i)) << w;
    EXPECT_EQ(value_outcome<E>(json), "value " + std::to_string(i)) << w;
    EXPECT_EQ(word(static_cast<E>(i)), w);
    ++i;
  }
  EXPECT_EQ(static_cast<std::size_t>(i), EnumWords<E>::kWords.size());
}

TEST(SettingsEnums, WordsAndTheirValues) {
  expect_numbering<ClientBlockMatchMode>({"exact", "prefix", "contains"});
  expect_numbering<ForceEnterLevel>({"leech", "user", "moderator", "admin", "elite"});
  expect_numbering<TransferRequestBlockUnit>({"minutes", "hours", "days"});
  expect_numbering<TransferRequestBlockMethod>({"block", "leech", "ban"});
  expect_numbering<MinShareCombination>({"or", "and"});
  expect_numbering<ProtocolLocale>({"ja-JP", "en"});
  expect_numbering<CommonPasswordMode>({"disabled", "required"});
  expect_numbering<PointSizeUnit>({"mb", "gb"});
  expect_numbering<PointBlockCombination>({"and", "or"});
}

TEST(SettingsEnums, FormsInJsonText) {
  using Unit = TransferRequestBlockUnit;
  struct Row {
    std::string_view json;
    std::string_view expected;
  };
  const Row rows[] = {
      {R"(  "days"  )", "value 2"},
      {R"("\u0064ays")", "value 2"},
      {R"({ "hours" : null })", "value 1"},
      {R"({"hours":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"hours":[]})", "invalid type: sequence, expected unit at line 1 column 10"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"hours":null,"days":null})", "expected value at line 1 column 14"},
      {R"({"hours" null})", "expected `:` at line 1 column 10"},
      {R"({"hours":null)", "EOF while parsing an object at line 1 column 13"},
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(" hours")", "unknown variant ` hours`, expected one of `minutes`, `hours`, `days` at line 1 column 8"},
      {R"("Hours")", "unknown variant `Hours`, expected one of `minutes`, `hours`, `days` at line 1 column 7"},
      {R"("")", "unknown variant ``, expected one of `minutes`, `hours`, `days` at line 1 column 2"},
      {"1", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[\"hours\"]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("hours" x)", "trailing characters at line 1 column 9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(text_outcome<Unit>(row.json), row.expected);
  }
  for (std::string_view locale : {"ja-jp", "JA-JP", "ja_JP", "ja"}) {
    EXPECT_EQ(text_outcome<ProtocolLocale>("\"" + std::string(locale) + "\""),
              "unknown variant `" + std::string(locale) + "`, expected `ja-JP` or `en` at line 1 column " +
                  std::to_string(locale.size() + 2));
  }
}

TEST(SettingsEnums, FormsInAParsedValue) {
  using Unit = TransferRequestBlockUnit;
  struct Row {
    std::string_view json;
    std::string_view expected;
  };
  const Row rows[] = {
      {R"({"hours":null})", "value 1"},
      {R"({"hours":1})", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"hours":null,"days":null})", "invalid value: map, expected map with a single key"},
      {R"({"weeks":null})", "unknown variant `weeks`, expected one of `minutes`, `hours`, `days`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(value_outcome<Unit>(row.json), row.expected);
  }
}

TEST(SettingsEnums, CommonPasswordModeIsAPlainStringOnly) {
  const auto text = [](std::string_view json) {
    auto result = read_whole_text<CommonPasswordMode>(json, &read_common_password_mode_word);
    return result ? std::string("ok") : describe(result.error());
  };
  const auto value = [](std::string_view json) {
    auto result = read_common_password_mode_word_value(nlohmann::json::parse(json));
    return result ? std::string("ok") : describe(result.error());
  };
  EXPECT_EQ(text(R"("required")"), "ok");
  EXPECT_EQ(text(R"({"disabled":null})"), "invalid type: map, expected variant identifier at line 1 column 1");
  EXPECT_EQ(text("true"), "invalid type: boolean `true`, expected variant identifier at line 1 column 4");
  EXPECT_EQ(text(R"("Disabled")"), "unknown variant `Disabled`, expected `disabled` or `required` at line 1 column 10");
  EXPECT_EQ(value(R"("disabled")"), "ok");
  EXPECT_EQ(value("true"), "invalid type: boolean `true`, expected variant identifier");
  EXPECT_EQ(value(R"({"disabled":null})"), "invalid type: map, expected variant identifier");
  EXPECT_EQ(value(R"("Required")"), "unknown variant `Required`, expected `disabled` or `required`");
}

TEST(SettingsEnums, NamedWordReaders) {
  TextReader hours(R"("hours")");
  EXPECT_EQ(read_enum_word_text<TransferRequestBlockUnit>(hours), TransferRequestBlockUnit::Hours);
  TextReader capital(R"("Hours")");
  EXPECT_EQ(describe(read_enum_word_text<TransferRequestBlockUnit>(capital).error()),
            "unknown variant `Hours`, expected one of `minutes`, `hours`, `days` at line 1 column 7");
  // The same word reads differently in the two combination tables.
  EXPECT_EQ(value_outcome<MinShareCombination>(R"("or")"), "value 0");
  EXPECT_EQ(value_outcome<PointBlockCombination>(R"("or")"), "value 1");
  EXPECT_EQ(value_outcome<TransferRequestBlockMethod>(R"("leech")"), "value 1");
  EXPECT_EQ(value_outcome<ForceEnterLevel>(R"("leech")"), "value 0");
}

}  // namespace
}  // namespace brellix::settings
