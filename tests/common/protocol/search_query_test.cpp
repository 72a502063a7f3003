#include "protocol/search_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::protocol {
namespace {

using K = SearchClauseKind;
using C = SearchComparator;

SearchClause text_clause(K kind, std::string text) {
  SearchClause c;
  c.kind = kind;
  c.text = std::move(text);
  return c;
}
SearchClause number_clause(K kind, C comparator, std::uint64_t value) {
  SearchClause c;
  c.kind = kind;
  c.comparator = comparator;
  c.value = value;
  return c;
}
SearchClause flag_clause(K kind) {
  SearchClause c;
  c.kind = kind;
  return c;
}
SearchClause contains(std::string text) { return text_clause(K::FilenameContains, std::move(text)); }

TEST(SearchQueryTest, ParsesClausesInKeywordOrder) {
  struct Case {
    std::string payload;
    std::vector<SearchClause> expected;
  };
  const std::vector<Case> cases = {
      {"filename contains \"a b\"", {contains("a b")}},
      {"\"FILENAME\" \"CONTAINS\" x", {contains("x")}},
      {"FILENAME CONTAINS a FILENAME EXCLUDES b FILENAME CONTAINS c",
       {contains("a"), text_clause(K::FilenameExcludes, "b"), contains("c")}},
      {"FILENAME CONTAINS \x82\xa0", {contains("\xe3\x81\x82")}},
      {"MAX_RESULTS 50 FILENAME CONTAINS x MAX_RESULTS 2147483648",
       {number_clause(K::MaxResults, C::Unspecified, 50), contains("x")}},
      {"MAX_RESULTS 50 FILENAME CONTAINS x MAX_RESULTS 10",
       {contains("x"), number_clause(K::MaxResults, C::Unspecified, 10)}},
      {"MAX_RESULTS abc FILENAME CONTAINS x", {contains("x")}},
      {"FILENAME CONTAINS x BITRATE \"AT LEAST\" 0",
       {contains("x"), number_clause(K::Bitrate, C::AtLeast, 24)}},
      {"FILENAME CONTAINS x FREQ \"equal to\" abc",
       {contains("x"), number_clause(K::Frequency, C::EqualTo, 16000)}},
      {"FILENAME CONTAINS x SIZE \"AT BEST\" 18446744073709551615",
       {contains("x"), number_clause(K::Size, C::AtBest, 0)}},
      {"FILENAME CONTAINS x FILESIZE ABOVE 5 SIZE \"at least\" 7",
       {contains("x"), number_clause(K::Size, C::AtLeast, 7)}},
      {"FILENAME CONTAINS x LINESPEED ABOVE 2147483648 DURATION BESTEQUAL 9",
       {contains("x"), number_clause(K::LineSpeed, C::Unspecified, 0),
        number_clause(K::Duration, C::AtBest, 9)}},
      {"FILENAME CONTAINS x TYPE Video/MP3", {contains("x"), text_clause(K::MediaType, "video")}},
      {"FILENAME CONTAINS x TYPE application/x-cd",
       {contains("x"), text_clause(K::MediaType, "cd")}},
      {"FILENAME CONTAINS x TYPE nothing", {contains("x"), text_clause(K::MediaType, "invalid")}},
      {"local FILENAME CONTAINS x LOCAL_ONLY SHOW_SOFTWARE show_queue WMA-FILE WMA_FILE",
       {flag_clause(K::LocalOnly), contains("x"), flag_clause(K::LocalOnly),
        flag_clause(K::ShowSoftware), flag_clause(K::ShowQueue), flag_clause(K::WmaFile),
        flag_clause(K::WmaFile)}},
      // BITRATE 0 reads as 24: together with FREQ 16000 both become one clause,
      // and a DURATION anywhere in the query disappears.
      {"DURATION \"AT LEAST\" 5 BITRATE \"EQUAL TO\" 0 FILENAME CONTAINS x FREQ \"EQUAL TO\" 16000",
       {flag_clause(K::Bitrate24Frequency16000), contains("x")}},
      {"FILENAME CONTAINS x BITRATE \"EQUAL TO\" 24 FREQ \"AT LEAST\" 16000",
       {contains("x"), number_clause(K::Bitrate, C::EqualTo, 24),
        number_clause(K::Frequency, C::AtLeast, 16000)}},
      // Both values reach 24 and 16000 only through their fallbacks.
      {"FILENAME CONTAINS x BITRATE EQUAL x FREQ EQUAL 2147483648",
       {contains("x"), flag_clause(K::Bitrate24Frequency16000)}},
      // A later BITRATE replaces the pair's half and takes the later position.
      {"FILENAME CONTAINS x BITRATE \"EQUAL TO\" 24 FREQ \"EQUAL TO\" 16000 BITRATE \"AT LEAST\" 5",
       {contains("x"), number_clause(K::Frequency, C::EqualTo, 16000),
        number_clause(K::Bitrate, C::AtLeast, 5)}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_search_query(c.payload);
    ASSERT_TRUE(parsed.has_value()) << c.payload << " error " << static_cast<int>(parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.payload;
  }
}

TEST(SearchQueryTest, RefusedQueries) {
  struct Case {
    std::string payload;
    ShareRequestError expected;
  };
  using E = ShareRequestError;
  const std::vector<Case> cases = {
      {"FILENAME CONTAINS", E::QueryTooShort},
      {"", E::QueryTooShort},
      {"MAX_RESULTS FILENAME CONTAINS", E::FilenameContainsMissing},
      {"FILENAME EXCLUDES x", E::FilenameContainsMissing},
      {"FILENAME CONTAINS x\x01", E::Malformed},
      {"FILENAME CONTAINS \"x", E::Malformed},
      {"FILENAME CONTAINS \xed\x40", E::InvalidEncoding},
      {"FILENAME CONTAINS x LOCAL 5", E::Malformed},
      {"FILENAME CONTAINS x BPS 5", E::Malformed},
      {"FILENAME CONTAINS x SHOW_QUERY", E::Malformed},
      {"FILENAME CONTAINS x BITRATE 5", E::Malformed},
      {"FILENAME CONTAINS x SIZE", E::Malformed},
      {"FILENAME CONTAINS x FILENAME MATCHES y", E::Malformed},
      {"FILENAME CONTAINS x LOCAL\x82\xa0", E::Malformed},
      {"FILENAME CONTAINS x BITRATE \x82\xa0 5", E::Malformed},
      {"FILENAME \x82\xa0 x FILENAME CONTAINS y", E::Malformed},
      // The pair is present but swallowed as operands of another keyword.
      {"FILENAME EXCLUDES FILENAME CONTAINS x", E::Malformed},
      {"TYPE FILENAME CONTAINS x", E::Malformed},
      // The pair is only read as the operands of SIZE: no FilenameContains clause.
      {"SIZE FILENAME CONTAINS LOCAL", E::Malformed},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_search_query(c.payload);
    ASSERT_FALSE(parsed.has_value()) << c.payload;
    EXPECT_EQ(parsed.error(), c.expected) << c.payload;
  }
}

TEST(SearchQueryTest, KeywordToken) {
  EXPECT_EQ(parse_keyword_token("wma-file_1"), "WMA-FILE_1");
  EXPECT_EQ(parse_keyword_token("a\x7f"), "A\x7f");
  EXPECT_EQ(parse_keyword_token("a\x80"), std::unexpected(ShareRequestError::Malformed));
}

}  // namespace
}  // namespace brellix::protocol
