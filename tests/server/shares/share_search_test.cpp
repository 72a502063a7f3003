#include "shares/share_search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "encoding/cp932.h"
#include "share_test_support.h"
#include "shares/share_name_counts.h"
#include "shares/share_queries.h"
#include "shares/share_search_budget.h"
#include "shares/share_search_text.h"

namespace brellix::shares {
namespace {

using namespace test;
using Class = ShareStorageClass;

std::vector<std::string> keywords(std::string_view text) {
  auto result = encode_search_keywords(text);
  EXPECT_TRUE(result.has_value()) << text;
  return result.value_or(std::vector<std::string>{});
}

TEST(SearchKeywords, Extraction) {
  struct Case {
    std::string_view text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"abc def", {"abc", "def"}},
      {"a b", {}},                               // one byte beside ASCII separators
      {"ｱ\u3000ｲ", {"ｱ", "ｲ"}},                 // beside an ideographic space a single byte stays
      {"ABC abc", {"abc"}},
      {"ＡＢＣ", {"abc"}},
      {"Ⅱ", {"Ⅱ"}},
      {"Ⅰ", {}},
      {"xΑyz", {"x", "yz"}},                     // a Greek capital splits words, as a double-byte separator
      {"abαcd", {}},                             // a lower-case Greek letter does not split, and drops the token
      {"100%_off\\x", {"100", "off"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keywords(c.text), c.expected) << c.text;

  auto refused = encode_search_keywords("emoji \U0001F600");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ShareStoreError::storage("encode-search-keywords", Class::Transaction));
}

// "w0 w1 ... w{count-1}" with `first` added to each index.
std::string numbered_words(int count, int first = 0) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "w" + std::to_string(i) + " ";
  return text;
}

std::vector<std::string> numbered_keywords(int count, int first = 0) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back("w" + std::to_string(i));
  return out;
}

// One search takes at most 64 distinct keywords; repeats cost nothing, and
// the terms that are not keywords all stay.
TEST(SearchKeywords, CapAndRepeats) {
  using Terms = std::vector<ShareSearchTerm>;
  const auto contains = [](std::string text) { return ShareSearchTerm{SearchTermKind::FilenameContains, {}, 0, text}; };
  const auto excludes = [](std::string text) { return ShareSearchTerm{SearchTermKind::FilenameExcludes, {}, 0, text}; };
  const ShareSearchTerm size{SearchTermKind::Size, SearchComparator::AtLeast, 1000, {}};
  // "+word", "-word" per keyword term, "size" for the comparison.
  const auto render = [](const Terms& terms) {
    std::vector<std::string> out;
    for (const auto& term : terms) {
      if (term.kind == SearchTermKind::FilenameContains) out.push_back("+" + term.text);
      if (term.kind == SearchTermKind::FilenameExcludes) out.push_back("-" + term.text);
      if (term.kind == SearchTermKind::Size) out.push_back("size");
    }
    return out;
  };
  const auto signed_words = [](char sign, std::vector<std::string> words) {
    for (auto& word : words) word.insert(word.begin(), sign);
    return words;
  };
  const auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::string repeated;
  for (int i = 0; i < 5000; ++i) repeated += "ab AB ";
  repeated += "cd";

  struct Case {
    std::string name;
    Terms terms;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"thousands of keywords keep the first 64", {contains(numbered_words(8000))},
       signed_words('+', numbered_keywords(64))},
      {"repeats count once", {contains(repeated)}, {"+ab", "+cd"}},
      {"a keyword repeated across clauses", {contains("abc def"), contains("def ghi")}, {"+abc", "+def", "+ghi"}},
      {"wanted and excluded both stay", {contains("abc"), excludes("abc")}, {"+abc", "-abc"}},
      {"the cap spans every clause", {contains(numbered_words(40)), excludes(numbered_words(40, 100))},
       joined(signed_words('+', numbered_keywords(40)), signed_words('-', numbered_keywords(24, 100)))},
      {"other terms outlive the cap", {contains(numbered_words(100)), size, contains("late")},
       joined(signed_words('+', numbered_keywords(64)), {"size"})},
  };
  for (const Case& c : cases) {
    auto expanded = expand_keyword_terms(c.terms);
    ASSERT_TRUE(expanded.has_value()) << c.name;
    EXPECT_EQ(render(*expanded), c.expected) << c.name;
  }

  auto first = encode_search_keywords(numbered_words(8000));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, numbered_keywords(64));
  auto two = encode_search_keywords(numbered_words(10), 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, numbered_keywords(2));
}

TEST(SearchSql, KeywordPredicateAndParameters) {
  // Two characters: too short for the name index, so the plain scan.
  auto statement = build_search_statement("me", {{SearchTermKind::FilenameContains, {}, 0, "ab"}}, 0, 7, 100);
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->plan, SearchPlan::Scan);
  const std::string& base = protocol::get_share_schema_catalogue().search_select;
  EXPECT_EQ(statement->sql.substr(base.size()),
            " AND s.created_sequence>?3 AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND s.frequency IS ?5)"
            " AND (s.filename LIKE ?6 ESCAPE '\\' OR s.filename LIKE ?7 ESCAPE '\\' OR s.filename LIKE ?8 ESCAPE '\\')"
            " ORDER BY s.created_sequence LIMIT ?9");
  const SqlParameters expected = {std::int64_t{7}, SqlBlob{"me"},  std::int64_t{0},   std::int64_t{24},
                                  std::int64_t{16000}, std::string("%ab%"), std::string("%ａｂ%"),
                                  std::string("%ＡＢ%"), std::int64_t{100}};
  EXPECT_EQ(statement->parameters, expected);
}

TEST(SearchSql, Pieces) {
  EXPECT_EQ(escape_like_pattern("100%_a\\"), "100\\%\\_a\\\\");
  EXPECT_EQ(fold_halfwidth_katakana("ｶﾞｯﾄ ﾊﾟｳﾞﾟ"), "ガット パヴﾟ");
  EXPECT_EQ(split_fullwidth_katakana("ガットパヴ漢"), "ｶﾞｯﾄﾊﾟｳﾞ漢");

  std::string sql;
  SqlParameters parameters;
  build_share_search_sql(sql, parameters, "100%", true);
  EXPECT_EQ(sql, " AND NOT (s.filename LIKE ?1 ESCAPE '\\' OR s.filename LIKE ?2 ESCAPE '\\')");
  EXPECT_EQ(parameters, (SqlParameters{std::string("%100\\%%"), std::string("%１００\\%%")}));

  sql.clear();
  parameters.clear();
  ASSERT_TRUE(append_search_comparison(sql, parameters, "s.size", SearchComparator::None, 5).has_value());
  EXPECT_TRUE(sql.empty());
  parameters.resize(6);
  ASSERT_TRUE(append_search_comparison(sql, parameters, "s.size", SearchComparator::AtLeast, 5).has_value());
  EXPECT_EQ(sql, " AND s.size>=?7");
  auto too_big = append_search_comparison(sql, parameters, "s.size", SearchComparator::AtMost, 1ULL << 63);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().step, "convert-search-comparison");
}

TEST(SearchSql, TermKindsAndTheirConditions) {
  struct Case {
    ShareSearchTerm term;
    std::string_view tail;  // the text after the cursor condition, before the order
  };
  using K = SearchTermKind;
  using C = SearchComparator;
  const Case cases[] = {
      {{K::Bitrate, C::AtLeast, 128, {}}, " AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND s.frequency IS ?5) AND s.bitrate>=?6"},
      {{K::Frequency, C::Equal, 44100, {}}, " AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND s.frequency IS ?5) AND s.frequency=?6"},
      {{K::Duration, C::AtMost, 60, {}}, " AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND s.frequency IS ?5) AND s.duration<=?6"},
      {{K::Size, C::None, 60, {}}, " AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND s.frequency IS ?5)"},
      {{K::Type, C::None, 0, "audio"}, " AND s.media_class=?4"},
      {{K::Type, C::None, 0, "app"}, " AND s.media_class=?4"},
      {{K::Type, C::None, 0, "mp3"}, " AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND s.frequency IS ?5)"},
      {{K::Type, C::None, 0, "invalid"}, ""},
      {{K::WmaMarker, C::None, 0, {}}, " AND (s.media_class<>0 OR (s.bitrate IS ?4 AND s.frequency IS ?5))"},
      {{K::LineSpeed, C::AtLeast, 3, {}}, " AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND s.frequency IS ?5)"},
      {{K::MaxResults, C::None, 10, {}}, " AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND s.frequency IS ?5)"},
  };
  const std::string head = protocol::get_share_schema_catalogue().search_select + " AND s.created_sequence>?3";
  for (const Case& c : cases) {
    auto statement = build_search_statement("", {c.term}, 0, 0, 1);
    ASSERT_TRUE(statement.has_value());
    const std::string& sql = statement->sql;
    ASSERT_EQ(sql.substr(0, head.size()), head);
    const std::size_t order = sql.find(" ORDER BY");
    EXPECT_EQ(sql.substr(head.size(), order - head.size()), c.tail) << static_cast<int>(c.term.kind) << c.term.text;
  }
  auto audio = build_search_statement("", {{K::Type, C::None, 0, "AUDIO"}}, 0, 0, 1);
  EXPECT_EQ(audio->parameters[3], SqlParameter(std::int64_t{1}));
}

TEST(SearchTerms, Summary) {
  std::vector<ShareSearchTerm> terms = {
      {SearchTermKind::MaxResults, {}, 25, {}},        {SearchTermKind::FilenameContains, {}, 0, "a"},
      {SearchTermKind::MaxResults, {}, 99, {}},        {SearchTermKind::FilenameExcludes, {}, 0, "b"},
      {SearchTermKind::ShowQueue, {}, 0, {}},
  };
  auto summary = summarize_search_terms(terms);
  EXPECT_EQ(summary.max_results, 25u);
  EXPECT_EQ(summary.include_texts, std::vector<std::string>{"a"});
  EXPECT_EQ(summary.exclude_texts, std::vector<std::string>{"b"});
  EXPECT_TRUE(summary.show_queue);
  EXPECT_FALSE(summary.show_software);
}

// The name mirror builds an ASCII keyword's LIKE texts straight from its
// bytes; they must be the texts the statement looks for, in its order.
TEST(SearchKeywords, AlnumCandidatesAreTheLikeCandidates) {
  const std::string_view keywords[] = {"abc", "ABC", "aBc9", "123", "word05", "Z0z",
                                       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01"};
  for (std::string_view keyword : keywords) {
    EXPECT_EQ(detail::alnum_like_candidates(keyword), detail::like_candidates(keyword)) << keyword;
  }
}

// A store with files of every media class and of two owners.
struct Search : ::testing::Test {
  TempShareStore temp;
  void SetUp() override {
    seed(temp.store, identity(1), "alice",
         {add("song one.mp3", 100), add("wma one.wma", 200, true, Mp3Attributes{24, 16000, 5}),
          add("movie one.avi", 300, true, MediaKind{1}), add("book one.txt", 400, true, MediaKind{3}),
          add("null one.mp3", 500, true, MediaKind{0}), add("ガット one.mp3", 600), add("ｶﾞｯﾄ two.mp3", 700),
          add("blocked one.mp3", 800, false)});
    seed(temp.store, identity(2), "bob", {add("song two.mp3", 900)});
  }

  std::vector<std::string> names(std::vector<ShareSearchTerm> terms, std::string_view owner = "searcher") {
    auto expanded = expand_keyword_terms(terms);
    EXPECT_TRUE(expanded.has_value());
    auto page = search_shares(temp.store, owner, *expanded, 0, 1000, 100);
    EXPECT_TRUE(page.has_value()) << (page ? "" : describe(page.error()));
    std::vector<std::string> out;
    if (page) {
      for (const auto& row : page->rows) out.push_back(row.filename.to_string());
    }
    return out;
  }
  static ShareSearchTerm contains(std::string text) { return {SearchTermKind::FilenameContains, {}, 0, std::move(text)}; }
  static ShareSearchTerm type(std::string text) { return {SearchTermKind::Type, {}, 0, std::move(text)}; }
};

TEST_F(Search, MediaClassesAndTheWmaMarker) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names({contains("one")}), (V{"song one.mp3", "ガット one.mp3"}))
      << "no type: mp3-class rows that are not WMA-marked";
  EXPECT_EQ(names({contains("one"), type("mp3")}), (V{"song one.mp3", "ガット one.mp3"}));
  EXPECT_EQ(names({contains("one"), type("video")}), (V{"movie one.avi"}));
  EXPECT_EQ(names({contains("one"), type("invalid")}),
            (V{"song one.mp3", "wma one.wma", "movie one.avi", "book one.txt", "null one.mp3", "ガット one.mp3"}))
      << "an unknown type word drops every media condition";
  EXPECT_EQ(names({contains("one"), {SearchTermKind::WmaMarker, {}, 0, {}}}),
            (V{"wma one.wma", "movie one.avi", "book one.txt", "null one.mp3"}));
  EXPECT_EQ(names({contains("one"), {SearchTermKind::Bitrate, SearchComparator::Equal, 24, {}}}), V{})
      << "BITRATE EQUAL 24 alone keeps the default clause";
  EXPECT_EQ(names({contains("one"), {SearchTermKind::Size, SearchComparator::AtLeast, 600, {}}}),
            (V{"ガット one.mp3"}));
  EXPECT_EQ(names({contains("song"), {SearchTermKind::FilenameExcludes, {}, 0, "two"}}), (V{"song one.mp3"}));
}

TEST_F(Search, KatakanaAndOwnFilesAndUncountedRows) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names({contains("ｶﾞｯﾄ")}), (V{"ガット one.mp3", "ｶﾞｯﾄ two.mp3"}));
  EXPECT_EQ(names({contains("ガット")}), (V{"ガット one.mp3", "ｶﾞｯﾄ two.mp3"}));
  EXPECT_EQ(names({contains("song")}, "alice"), (V{"song two.mp3"})) << "the searcher's own files are left out";
  EXPECT_EQ(names({contains("blocked")}), V{});
}

TEST_F(Search, PagingUnderAWatermarkIgnoresLaterWrites) {
  // Searchable without terms: the mp3-class rows 1, 6, 7 and 9 (8 is not
  // counted). The watermark is the highest row when the search starts.
  const std::uint64_t watermark = 9;
  auto empty = search_shares(temp.store, "x", {}, 0, watermark, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_FALSE(empty->next_cursor.has_value());

  auto first = search_shares(temp.store, "x", {}, 0, watermark, 2);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->rows.size(), 2u);
  EXPECT_EQ(first->next_cursor, 6u);
  // A write lands between two pages of one search.
  std::thread writer([&] { seed(temp.store, identity(3), "carol", {add("late.mp3", 1)}); });
  writer.join();
  auto second = search_shares(temp.store, "x", {}, *first->next_cursor, watermark, 2);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->rows.size(), 2u);
  EXPECT_EQ(second->rows[0].created_sequence, 7u);
  EXPECT_EQ(second->rows[1].created_sequence, 9u);
  auto third = search_shares(temp.store, "x", {}, *second->next_cursor, watermark, 2);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->rows.empty()) << "the later row is above the watermark";

  auto fresh = search_shares(temp.store, "x", {contains("late")}, 0, 1000, 10);
  ASSERT_EQ(fresh->rows.size(), 1u);
  EXPECT_EQ(fresh->rows[0].session, identity(3));
  EXPECT_EQ(fresh->rows[0].bitrate, 128u);
  EXPECT_FALSE(fresh->rows[0].root.has_value());
}

// Readers never wait for the writer: a search runs while a round's
// transaction is open and sees only what was committed before it.
TEST_F(Search, SearchesRunWhileARoundIsOpen) {
  auto writer = open_share_writer(temp.store);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->db().execute_batch("BEGIN").has_value());
  ShareWriterBody body = WriteSpoolRequest{identity(4), make_owner_key("dave"), entries({add("song open.mp3", 1)}), 0, 1};
  ASSERT_TRUE(apply_writer_request(**writer, body, ApplyInputs{}).has_value());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(names({contains("song")}), (std::vector<std::string>{"song one.mp3", "song two.mp3"}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  ASSERT_TRUE((*writer)->db().execute_batch("COMMIT").has_value());
  EXPECT_EQ(names({contains("open")}), (std::vector<std::string>{"song open.mp3"}));
}

TEST_F(Search, ConversionFailures) {
  auto comparison = search_shares(temp.store, "x", {{SearchTermKind::Size, SearchComparator::Equal, 1ULL << 63, {}}},
                                  0, 10, 10);
  ASSERT_FALSE(comparison.has_value());
  EXPECT_EQ(comparison.error().step, "convert-search-comparison");
  EXPECT_FALSE(temp.store.health().has_value());

  auto cursor = search_shares(temp.store, "x", {}, 1ULL << 63, 10, 10);
  ASSERT_FALSE(cursor.has_value());
  EXPECT_EQ(cursor.error(), ShareStoreError::storage("convert-search-cursor", Class::Transaction));
  EXPECT_EQ(temp.store.health(), Class::Transaction);
}

// A statement with thousands of keywords is more than SQLite takes: that
// search finds nothing, and every other search goes on.
TEST_F(Search, OversizedSearchAnswersNothingAndLeavesTheStoreHealthy) {
  std::vector<ShareSearchTerm> terms;
  for (int i = 0; i < 3000; ++i) terms.push_back(contains("k" + std::to_string(i)));
  auto page = search_shares(temp.store, "x", terms, 0, 1000, 10);
  ASSERT_TRUE(page.has_value()) << describe(page.error());
  EXPECT_TRUE(page->rows.empty());
  EXPECT_FALSE(temp.store.health().has_value());
  EXPECT_EQ(names({contains("song")}).size(), 2u);

  // A single keyword longer than SQLite's LIKE pattern limit.
  auto long_page = search_shares(temp.store, "x", {contains(std::string(60000, 'q'))}, 0, 1000, 10);
  ASSERT_TRUE(long_page.has_value()) << describe(long_page.error());
  EXPECT_FALSE(temp.store.health().has_value());
}

// The name index only narrows the rows a FILENAME CONTAINS keyword can be in:
// each search below, read page by page, answers through the index exactly
// what the plain scan of every row answers.
struct IndexedSearch : ::testing::Test {
  TempShareStore temp;
  std::uint64_t watermark = 0;

  void SetUp() override {
    seed(temp.store, identity(1), "alice",
         {add("Word05 Tag.mp3", 1), add("word05 tag.mp3", 2), add("WORD05 TAG.mp3", 3), add("ｗｏｒｄ０５ wide.mp3", 4),
          add("Äbc upper.mp3", 5), add("äbc lower.mp3", 6), add("100% off.mp3", 7), add("100_ off.mp3", 8),
          add("100x off.mp3", 9), add("back\\slash.mp3", 10), add("say \"hi\" now.mp3", 11)});
    seed(temp.store, identity(2), "bob",
         {add("ガット one.mp3", 12), add("ｶﾞｯﾄ two.mp3", 13), add("wor d05 split.mp3", 14), add("ab.mp3", 15),
          add("x.mp3", 16), add("word05 hidden.mp3", 17, false)});
    auto read = read_share_watermark(temp.store);
    ASSERT_TRUE(read.has_value());
    watermark = *read;
    seed(temp.store, identity(3), "carol", {add("late word05 tag.mp3", 18)});
  }

  // More shares, all under the watermark from now on.
  void seed_visible(const ShareSessionIdentity& id, std::string owner, std::vector<SpoolEntry> list) {
    seed(temp.store, id, std::move(owner), std::move(list));
    auto read = read_share_watermark(temp.store);
    ASSERT_TRUE(read.has_value());
    watermark = *read;
  }

  // Every page of two rows under the watermark, through the given plan.
  std::vector<std::string> search(const std::vector<ShareSearchTerm>& terms, SearchPlan plan) {
    std::vector<std::string> names;
    std::uint64_t cursor = 0;
    for (;;) {
      auto page = search_shares(temp.store, "searcher", terms, cursor, watermark, 2, plan);
      EXPECT_TRUE(page.has_value()) << (page ? "" : describe(page.error()));
      if (!page || page->rows.empty()) break;
      for (const auto& row : page->rows) names.push_back(row.filename.to_string());
      cursor = *page->next_cursor;
    }
    return names;
  }

  // The names found through the index, checked against the plain scan.
  std::vector<std::string> same_both_ways(const std::vector<ShareSearchTerm>& terms, SearchPlan expected_plan) {
    auto statement = build_search_statement("searcher", terms, 0, watermark, 2);
    EXPECT_TRUE(statement.has_value());
    EXPECT_EQ(statement ? statement->plan : SearchPlan::NameIndex, expected_plan);
    EXPECT_EQ(search_plan_of(terms), expected_plan);
    auto indexed = search(terms, SearchPlan::NameIndex);
    EXPECT_EQ(indexed, search(terms, SearchPlan::Scan));
    return indexed;
  }

  static ShareSearchTerm contains(std::string text) { return {SearchTermKind::FilenameContains, {}, 0, std::move(text)}; }
  static ShareSearchTerm excludes(std::string text) { return {SearchTermKind::FilenameExcludes, {}, 0, std::move(text)}; }
};

TEST_F(IndexedSearch, AnswersWhatTheScanAnswers) {
  using V = std::vector<std::string>;
  const auto I = SearchPlan::NameIndex;
  const auto S = SearchPlan::Scan;
  struct Case {
    std::string_view name;
    std::vector<ShareSearchTerm> terms;
    SearchPlan plan;
    V expected;
  };
  const V word05 = {"Word05 Tag.mp3", "word05 tag.mp3", "WORD05 TAG.mp3", "ｗｏｒｄ０５ wide.mp3"};
  const Case cases[] = {
      {"ASCII letters in any case, and their full-width forms", {contains("word05")}, I, word05},
      {"an upper-case keyword", {contains("WORD05")}, I, word05},
      {"a letter beyond ASCII keeps its case", {contains("Äbc")}, I, {"Äbc upper.mp3"}},
      {"its lower-case form", {contains("äbc")}, I, {"äbc lower.mp3"}},
      {"percent is a plain character", {contains("0% o")}, I, {"100% off.mp3"}},
      {"underscore is a plain character", {contains("0_ o")}, I, {"100_ off.mp3"}},
      {"backslash is a plain character", {contains("k\\s")}, I, {"back\\slash.mp3"}},
      {"double quotes inside the keyword", {contains("\"hi\"")}, I, {"say \"hi\" now.mp3"}},
      {"half-width katakana finds the full-width form", {contains("ｶﾞｯﾄ")}, I, {"ガット one.mp3", "ｶﾞｯﾄ two.mp3"}},
      {"full-width katakana finds the half-width form", {contains("ガット")}, I, {"ガット one.mp3", "ｶﾞｯﾄ two.mp3"}},
      {"trigrams apart are no match", {contains("wor d05")}, I, {"wor d05 split.mp3"}},
      {"three characters", {contains("0X ")}, I, {"100x off.mp3"}},
      {"two characters", {contains("ab")}, S, {"ab.mp3"}},
      {"one character", {contains("x")}, S, {"100x off.mp3", "x.mp3"}},
      {"an exclusion", {contains("word05"), excludes("tag")}, I, {"ｗｏｒｄ０５ wide.mp3"}},
      {"only an exclusion", {excludes("o")}, S, {"Äbc upper.mp3", "back\\slash.mp3", "ab.mp3", "x.mp3"}},
      {"two keywords", {contains("word05"), contains("TAG")}, I, {"Word05 Tag.mp3", "word05 tag.mp3", "WORD05 TAG.mp3"}},
      {"an indexed keyword beside a short one", {contains("off"), contains("x")}, I, {"100x off.mp3"}},
      {"a keyword without any match", {contains("nowhere")}, I, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(same_both_ways(c.terms, c.plan), c.expected) << c.name;

  // Keywords as a client's text becomes them.
  auto expanded = expand_keyword_terms({contains("WORD05 tag"), excludes("Ｔａｇ")});
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(same_both_ways(*expanded, I), V{});
  expanded = expand_keyword_terms({contains("Word05 tag")});
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(same_both_ways(*expanded, I), (V{"Word05 Tag.mp3", "word05 tag.mp3", "WORD05 TAG.mp3"}));
}

TEST_F(IndexedSearch, RemovedSharesAreNoLongerFound) {
  using V = std::vector<std::string>;
  seed(temp.store, identity(1), "alice", {remove("word05 tag.mp3")});
  EXPECT_EQ(same_both_ways({contains("word05")}, SearchPlan::NameIndex),
            (V{"Word05 Tag.mp3", "WORD05 TAG.mp3", "ｗｏｒｄ０５ wide.mp3"}));

  auto writer = open_share_writer(temp.store);
  ASSERT_TRUE(writer.has_value());
  ShareWriterBody removal = RemoveSessionRequest{identity(1), make_owner_key("alice")};
  ASSERT_TRUE(apply_writer_request(**writer, removal, ApplyInputs{}).has_value());
  EXPECT_EQ(same_both_ways({contains("word05")}, SearchPlan::NameIndex), V{});
  // A name added again under a new sequence is found once.
  seed(temp.store, identity(4), "dave", {add("word05 tag.mp3", 2)});
  auto read = read_share_watermark(temp.store);
  ASSERT_TRUE(read.has_value());
  watermark = *read;
  EXPECT_EQ(same_both_ways({contains("word05")}, SearchPlan::NameIndex), (V{"late word05 tag.mp3", "word05 tag.mp3"}));
}

// A long keyword, and many keywords, ask the index for a bounded part of
// themselves (FTS5 reads every trigram's list whole, past any deadline); the
// conditions still decide every row, so the answers are the scan's.
TEST_F(IndexedSearch, LongKeywordsAndManyAskTheIndexForABoundedPart) {
  using V = std::vector<std::string>;
  const std::string phrase = "the quick brown fox jumps over the lazy dog";
  seed(temp.store, identity(4), "dave",
       {add(phrase + " again.mp3", 30), add("the quick brown fox jumps over the hazy dog.mp3", 31),
        add("k01 k02 k03 k04 k05 k06 k07 k08 k09.mp3", 32), add("k01 k02 k03 k04 k05 k06 k07 k08.mp3", 33)});
  auto read = read_share_watermark(temp.store);
  ASSERT_TRUE(read.has_value());
  watermark = *read;

  // The second name holds the first trigrams and the last one, not the phrase.
  EXPECT_EQ(same_both_ways({contains(phrase)}, SearchPlan::NameIndex), V{phrase + " again.mp3"});
  std::vector<ShareSearchTerm> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(contains("k0" + std::to_string(i)));
  EXPECT_EQ(same_both_ways(nine, SearchPlan::NameIndex), V{"k01 k02 k03 k04 k05 k06 k07 k08 k09.mp3"});

  auto phrases = [](const std::string& match) { return std::count(match.begin(), match.end(), '"') / 2; };
  auto long_match = share_name_match(std::string(60000, 'q'));
  ASSERT_TRUE(long_match.has_value());
  const auto candidates = std::count(long_match->begin(), long_match->end(), '(') - 1;  // ASCII, both widths
  EXPECT_EQ(candidates, 3);
  EXPECT_EQ(phrases(*long_match), candidates * static_cast<std::ptrdiff_t>(kMaxTrigramsPerCandidate));

  std::vector<ShareSearchTerm> many;
  for (int i = 0; i < 64; ++i) many.push_back(contains("keyword" + std::to_string(i)));
  auto statement = build_search_statement("searcher", many, 0, watermark, 10);
  ASSERT_TRUE(statement.has_value());
  ASSERT_EQ(statement->plan, SearchPlan::NameIndex);
  const auto* match = std::get_if<std::string>(&statement->parameters.back());
  ASSERT_NE(match, nullptr);
  // Each of these keywords has three trigrams under each of its three candidates.
  EXPECT_EQ(phrases(*match), static_cast<std::ptrdiff_t>(kMaxIndexedKeywords) * 9);
}

// The counts the writer keeps follow every name in and out of the index:
// after a session's names leave, a trigram only they held counts nothing.
TEST_F(IndexedSearch, TrigramCountsFollowTheIndex) {
  auto reader = open_share_reader(temp.store);
  ASSERT_TRUE(reader.has_value());
  const ShareNameCounts* counts = reader->connection().name_counts();
  ASSERT_NE(counts, nullptr);
  ASSERT_TRUE(counts->complete()) << "the store was created empty";
  EXPECT_EQ(counts->estimate('z', 'q', 'j'), 0u);
  EXPECT_GE(counts->estimate('w', 'o', 'r'), 5u) << "word05 in five names, and wor d05";
  EXPECT_EQ(counts->estimate('W', 'O', 'R'), counts->estimate('w', 'o', 'r')) << "letters count without case";
  EXPECT_EQ(counts->estimate(0xFF37, 0xFF2F, 0xFF32), counts->estimate(0xFF57, 0xFF4F, 0xFF52))
      << "full-width letters too";

  seed(temp.store, identity(4), "dave", {add("zqj one.mp3", 40), add("zqj two.mp3", 41), add("zqj six.mp3", 42)});
  EXPECT_EQ(counts->estimate('z', 'q', 'j'), 3u);
  seed(temp.store, identity(4), "dave", {remove("zqj two.mp3")});
  EXPECT_EQ(counts->estimate('z', 'q', 'j'), 2u) << "one name removed";
  auto writer = open_share_writer(temp.store);
  ASSERT_TRUE(writer.has_value());
  ShareWriterBody removal = RemoveSessionRequest{identity(4), make_owner_key("dave")};
  ASSERT_TRUE(apply_writer_request(**writer, removal, ApplyInputs{}).has_value());
  EXPECT_EQ(counts->estimate('z', 'q', 'j'), 0u) << "the session's names removed with it";

  ShareNameCounts alone;
  alone.remove("never added");
  EXPECT_EQ(alone.estimate('n', 'e', 'v'), 0u) << "a count never goes below zero";
  EXPECT_FALSE(alone.complete());
}

// With counts, a keyword asks the index for its rarest trigrams, written as
// the index folds them, and candidates that differ only in case once; the
// answers stay the scan's whatever the counts say, as any of a candidate's
// trigrams find all its names.
TEST_F(IndexedSearch, TheRarestTrigramsAreAskedWhateverTheCountsSay) {
  auto reader = open_share_reader(temp.store);
  ASSERT_TRUE(reader.has_value());
  ShareNameCounts* counts = reader->connection().name_counts();
  ASSERT_NE(counts, nullptr);
  std::vector<SpoolEntry> common;
  for (int i = 0; i < 40; ++i) common.push_back(add("word" + std::to_string(i) + " plain.mp3", 200 + i));
  seed_visible(identity(5), "erin", common);

  auto branches = [](const std::string& match) { return std::count(match.begin(), match.end(), '(') - 1; };
  struct Case {
    std::string_view keyword;
    std::string_view asked;      // a trigram the match asks for
    std::string_view not_asked;  // one it leaves out
    std::ptrdiff_t branches;
  };
  const Case cases[] = {
      // "wor" is in some fifty names, "d05" in six.
      {"word05", "\"d05\"", "\"wor\"", 2},
      {"WORD05", "\"d05\"", "\"WOR\"", 2},
      {"Ｗｏｒｄ０５", "\"d05\"", "\"wor\"", 2},
      // Only ASCII and full-width Latin letters are folded.
      {"Äbc", "\"Äbc\"", "\"äbc\"", 2},
  };
  for (const Case& c : cases) {
    auto match = share_name_match(c.keyword, counts);
    ASSERT_TRUE(match.has_value()) << c.keyword;
    EXPECT_NE(match->find(c.asked), std::string::npos) << c.keyword << ": " << *match;
    EXPECT_EQ(match->find(c.not_asked), std::string::npos) << c.keyword << ": " << *match;
    EXPECT_EQ(branches(*match), c.branches) << c.keyword << ": " << *match;
  }
  EXPECT_EQ(share_name_match("word05", counts), share_name_match("WORD05", counts));
  EXPECT_EQ(share_name_match("ab", counts), std::nullopt) << "too short for the index, with counts or without";

  using V = std::vector<std::string>;
  const V word05 = {"Word05 Tag.mp3", "word05 tag.mp3", "WORD05 TAG.mp3", "ｗｏｒｄ０５ wide.mp3", "late word05 tag.mp3"};
  EXPECT_EQ(same_both_ways({contains("word05")}, SearchPlan::NameIndex), word05);
  // Counts that call the trigram of the keyword's matches the commonest and
  // the others rare: other trigrams are asked, the rows are the same.
  for (int i = 0; i < 1000; ++i) counts->add("d05");
  for (int i = 0; i < 1000; ++i) counts->remove("word");
  auto skewed = share_name_match("word05", counts);
  ASSERT_TRUE(skewed.has_value());
  EXPECT_EQ(skewed->find("d05"), std::string::npos) << *skewed;
  EXPECT_EQ(same_both_ways({contains("word05")}, SearchPlan::NameIndex), word05);
  EXPECT_EQ(same_both_ways({contains("word05"), excludes("tag")}, SearchPlan::NameIndex), V{"ｗｏｒｄ０５ wide.mp3"});
}

// A page read within a budget: the same rows as without one while the
// budget lasts; stopped past it, with nothing read and the store still
// answering.
TEST_F(IndexedSearch, APageWithinABudget) {
  std::vector<SpoolEntry> bulk;
  for (int i = 0; i < 400; ++i) bulk.push_back(add("bulk word05 " + std::to_string(i) + ".mp3", 100 + i));
  seed_visible(identity(5), "erin", bulk);
  const std::vector<ShareSearchTerm> terms = {contains("word05")};

  auto plain = search_shares(temp.store, "searcher", terms, 0, watermark, 500);
  ASSERT_TRUE(plain.has_value());
  ASSERT_GT(plain->rows.size(), 400u);
  auto ample = search_shares_within(temp.store, "searcher", terms, 0, watermark, 500, std::chrono::seconds(30));
  ASSERT_TRUE(ample.has_value());
  ASSERT_TRUE(ample->has_value());
  ASSERT_EQ((*ample)->rows.size(), plain->rows.size());
  for (std::size_t i = 0; i < plain->rows.size(); ++i) EXPECT_EQ((*ample)->rows[i].filename, plain->rows[i].filename);
  EXPECT_EQ((*ample)->next_cursor, plain->next_cursor);

  auto spent = search_shares_within(temp.store, "searcher", terms, 0, watermark, 500, std::chrono::nanoseconds(0));
  EXPECT_FALSE(spent.has_value());
  auto after = search_shares(temp.store, "searcher", terms, 0, watermark, 500);
  ASSERT_TRUE(after.has_value()) << describe(after.error());
  EXPECT_EQ(after->rows.size(), plain->rows.size());
}

// SQLite walks the index in sequence order and stops at the page's limit:
// no scan of `shares` and no sort of every match.
// The plan a keyword is searched by, as the statement builder decides it
// too: three characters at least and no NUL, for ASCII text and for text
// past ASCII alike.
TEST_F(IndexedSearch, TheIndexServesKeywordsOfThreeCharactersWithoutNul) {
  struct Case {
    std::string keyword;
    SearchPlan plan;
  };
  const Case cases[] = {
      {"ab", SearchPlan::Scan},
      {"abc", SearchPlan::NameIndex},
      {"0% o", SearchPlan::NameIndex},
      {std::string("ab\0cd", 5), SearchPlan::Scan},
      {"ｗｏ", SearchPlan::Scan},
      {"ｗｏｒ", SearchPlan::NameIndex},
      {std::string("ｗ\0ｏｒ", 8), SearchPlan::Scan},
  };
  for (const Case& c : cases) {
    const std::vector<ShareSearchTerm> terms = {contains(c.keyword)};
    EXPECT_EQ(search_plan_of(terms), c.plan) << c.keyword.size();
    auto statement = build_search_statement("searcher", terms, 0, watermark, 10);
    ASSERT_TRUE(statement.has_value());
    EXPECT_EQ(statement->plan, c.plan) << c.keyword.size();
  }
}

TEST_F(IndexedSearch, TheQueryPlanWalksTheIndexInOrder) {
  auto statement = build_search_statement("searcher", {contains("word05"), excludes("tag")}, 0, watermark, 100);
  ASSERT_TRUE(statement.has_value());
  auto reader = open_share_reader(temp.store);
  ASSERT_TRUE(reader.has_value());
  auto plan = reader->connection().db().prepare("EXPLAIN QUERY PLAN " + statement->sql);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(bind_parameters(*plan, statement->parameters).has_value());
  std::vector<std::string> steps;
  for (;;) {
    auto row = plan->step();
    ASSERT_TRUE(row.has_value());
    if (!*row) break;
    auto detail = plan->column_text(3);
    ASSERT_TRUE(detail.has_value());
    steps.push_back(*detail);
  }
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps[0].starts_with("SCAN n VIRTUAL TABLE")) << steps[0];
  for (const auto& step : steps) {
    EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
    EXPECT_EQ(step.find("SCAN s"), std::string::npos) << step;
  }
}

// A row of the search statement's ten columns read back from literals: the
// values of a good row, and each column that is not what the statement
// stores refused with its kind.
TEST(SearchRows, ColumnsAreCheckedAsTheyAreRead) {
  auto db = persistence::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  using Kind = persistence::SqliteErrorKind;
  const std::string instance = "x'00112233445566778899aabbccddeeff'";
  const std::string generation = "x'0000000000000007'";
  const std::string root = "x'" + std::string(64, 'a') + "'";
  auto row_sql = [&](std::string_view instance_column, std::string_view generation_column, std::string_view size,
                     std::string_view root_column, std::string_view filename = "'song.mp3'",
                     std::string_view bitrate = "128") {
    return "SELECT 5, " + std::string(instance_column) + ", " + std::string(generation_column) + ", " +
           std::string(filename) + ", " + std::string(size) + ", 0, " + std::string(bitrate) + ", NULL, 300, " +
           std::string(root_column);
  };
  struct Case {
    const char* what;
    std::string sql;
    std::optional<Kind> refused;
  };
  const Case cases[] = {
      {"with a root", row_sql(instance, generation, "42", root), std::nullopt},
      {"without a root", row_sql(instance, generation, "42", "NULL"), std::nullopt},
      {"short instance", row_sql("x'0011'", generation, "42", "NULL"), Kind::ColumnType},
      {"instance as text", row_sql("'abc'", generation, "42", "NULL"), Kind::ColumnType},
      {"generation as integer", row_sql(instance, "7", "42", "NULL"), Kind::ColumnType},
      {"negative size", row_sql(instance, generation, "-1", "NULL"), Kind::ColumnRange},
      {"short root", row_sql(instance, generation, "42", "x'aa'"), Kind::ColumnType},
      {"root as integer", row_sql(instance, generation, "42", "1"), Kind::ColumnType},
      {"no root column", "SELECT 5, " + instance + ", " + generation + ", 'song.mp3', 42, 0, 128, NULL, 300",
       Kind::ColumnIndex},
      {"no optional columns", "SELECT 5, " + instance + ", " + generation + ", 'song.mp3', 42, 0", Kind::ColumnIndex},
      {"size as text", row_sql(instance, generation, "'42'", "NULL"), Kind::ColumnType},
      {"sequence as text", "SELECT '5', " + instance + ", " + generation + ", 'song.mp3', 42, 0, 128, NULL, 300, NULL",
       Kind::ColumnType},
      {"filename not UTF-8", row_sql(instance, generation, "42", "NULL", "CAST(x'736f6e67ff' AS TEXT)"),
       Kind::InvalidUtf8},
      {"filename as blob", row_sql(instance, generation, "42", "NULL", "x'736f6e67'"), Kind::ColumnType},
      {"bitrate as text", row_sql(instance, generation, "42", "NULL", "'song.mp3'", "'128'"), Kind::ColumnType},
      {"bitrate past 32 bits", row_sql(instance, generation, "42", "NULL", "'song.mp3'", "4294967296"),
       Kind::ColumnRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto statement = db->prepare(c.sql);
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->step().value());
    auto row = read_search_row(*statement);
    if (c.refused) {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().kind, *c.refused);
      continue;
    }
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->created_sequence, 5u);
    EXPECT_EQ(row->session.instance[0], 0x00);
    EXPECT_EQ(row->session.instance[15], 0xff);
    EXPECT_EQ(row->session.generation, 7u);
    EXPECT_EQ(row->filename, "song.mp3");
    EXPECT_EQ(row->size, 42u);
    EXPECT_EQ(row->bitrate, 128u);
    EXPECT_FALSE(row->frequency.has_value());
    EXPECT_EQ(row->duration, 300u);
    EXPECT_EQ(row->root.has_value(), c.sql.find(root) != std::string::npos);
    if (row->root) {
      EXPECT_EQ((*row->root)[31], 0xaa);
    }
  }
}

}  // namespace
}  // namespace brellix::shares
