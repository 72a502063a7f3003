#include "shares/share_search.h"
#include "shares/share_search_budget.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <unordered_set>

#include "encoding/cp932.h"
#include "protocol/keyword.h"
#include "support/unicode.h"
#include "shares/share_name_counts.h"
#include "shares/share_name_mirror.h"
#include "shares/share_search_text.h"
#include "shares/sorted_steps.h"

namespace brellix::shares {

using detail::code_points;
using detail::is_ascii_alnum;
using detail::kI64Max;
using detail::like_candidates;

namespace {

using Class = ShareStorageClass;

}  // namespace

// ------------------------------------------------------------- UTF-8 walking

std::vector<char32_t> detail::code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(next_code_point(text, i));
  return out;
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp >= 0x110000) {
    out.push_back(static_cast<char>(cp - 0x110000));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : code_points(text)) append_utf8(out, map(cp));
  return out;
}

// ------------------------------------------------------------ katakana tables

constexpr std::u32string_view kHalfwidthKanaTable =
    U"ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン";
constexpr std::u32string_view kVoicedBases = U"カキクケコサシスセソタチツテトハヒフヘホ";
constexpr std::u32string_view kSemiVoicedBases = U"ハヒフヘホ";
constexpr char32_t kVoicedMark = 0xFF9E;
constexpr char32_t kSemiVoicedMark = 0xFF9F;

bool contains(std::u32string_view set, char32_t cp) { return set.find(cp) != std::u32string_view::npos; }

bool is_fullwidth_alnum(char32_t cp) {
  return (cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0xFF21 && cp <= 0xFF3A) || (cp >= 0xFF41 && cp <= 0xFF5A);
}
}  // namespace

bool detail::is_ascii_alnum(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
}

namespace {

std::string to_ascii_alnum(std::string_view text) {
  return map_code_points(text, [](char32_t cp) { return is_fullwidth_alnum(cp) ? cp - 0xFEE0 : cp; });
}
std::string widen(std::string_view text, bool upper) {
  return map_code_points(text, [upper](char32_t cp) {
    if (upper && cp >= 'a' && cp <= 'z') cp -= 0x20;
    if (!upper && cp >= 'A' && cp <= 'Z') cp += 0x20;
    return is_ascii_alnum(cp) ? cp + 0xFEE0 : cp;
  });
}

// ------------------------------------------------------------ keyword scanning

bool is_lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

bool is_single_separator(unsigned char b) {
  return (b >= 0x01 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) || b == 0x7E ||
         (b >= 0xA1 && b <= 0xA5);
}

bool is_double_separator(unsigned char lead, unsigned char trail) {
  switch (lead) {
    case 0x81:
      return (trail >= 0x40 && trail <= 0x4A) || (trail >= 0x4C && trail <= 0x51) || trail == 0x58 || trail == 0x59 ||
             (trail >= 0x5C && trail <= 0xFC);
    case 0x83:
      return trail >= 0x9F && trail <= 0xB6;
    case 0x84:
      return trail >= 0x40 && trail <= 0x60;
    case 0x87:
      return trail == 0x40 || trail == 0x82 || trail == 0x8A || trail == 0x9C;
    default:
      return false;
  }
}

// The distinct canonical keywords found so far, in order of first appearance.
struct KeywordList {
  std::vector<std::string> ordered;
  std::unordered_set<std::string> seen;
};

std::expected<void, ShareStoreError> canonicalize_share_keyword(KeywordList& list, std::string_view token,
                                                                int boundary_width) {
  if (token.size() < 2 && !(boundary_width == 2 && token.size() == 1)) return {};
  const std::string folded = protocol::fold_fullwidth_alphanumerics(token);
  auto canonical = protocol::canonical_keyword_bytes(folded);
  if (!canonical) {
    if (canonical.error() == protocol::KeywordError::UnsupportedCharacter) return {};
    return std::unexpected(ShareStoreError::storage("canonicalize-share-keyword", Class::Transaction));
  }
  if (list.seen.insert(*canonical).second) list.ordered.push_back(std::move(*canonical));
  return {};
}

std::string sql_parameter(std::size_t number) { return "?" + std::to_string(number); }

}  // namespace

ShareSearchTerm search_term_of(const protocol::SearchClause& clause) {
  return ShareSearchTerm{static_cast<SearchTermKind>(clause.kind), static_cast<SearchComparator>(clause.comparator),
                         clause.value, clause.text};
}

SearchTermSummary summarize_search_terms(const std::vector<ShareSearchTerm>& terms) {
  SearchTermSummary summary;
  for (const auto& term : terms) {
    switch (term.kind) {
      case SearchTermKind::MaxResults:
        if (!summary.max_results) summary.max_results = static_cast<std::uint32_t>(term.number);
        break;
      case SearchTermKind::FilenameContains:
        summary.include_texts.push_back(term.text);
        break;
      case SearchTermKind::FilenameExcludes:
        summary.exclude_texts.push_back(term.text);
        break;
      case SearchTermKind::ShowQueue:
        summary.show_queue = true;
        break;
      case SearchTermKind::ShowSoftware:
        summary.show_software = true;
        break;
      default:
        break;
    }
  }
  return summary;
}

std::expected<std::vector<std::string>, ShareStoreError> encode_search_keywords(std::string_view text,
                                                                                std::size_t max_keywords) {
  auto encoded = encoding::encode_cp932(text);
  if (!encoded) return std::unexpected(ShareStoreError::storage("encode-search-keywords", Class::Transaction));
  const std::string& bytes = *encoded;
  KeywordList canonical;
  std::size_t token_start = 0;
  int previous_width = 0;
  std::size_t i = 0;
  while (i < bytes.size() && canonical.ordered.size() < max_keywords) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    int width = 0;
    std::size_t length = 1;
    if (is_lead_byte(b) && i + 1 < bytes.size()) {
      length = 2;
      if (is_double_separator(b, static_cast<unsigned char>(bytes[i + 1]))) width = 2;
    } else if (is_single_separator(b)) {
      width = 1;
    }
    if (width != 0) {
      auto added = canonicalize_share_keyword(
          canonical, std::string_view(bytes).substr(token_start, i - token_start), std::max(previous_width, width));
      if (!added) return std::unexpected(added.error());
      previous_width = width;
      token_start = i + length;
    }
    i += length;
  }
  if (canonical.ordered.size() < max_keywords) {
    auto added = canonicalize_share_keyword(canonical, std::string_view(bytes).substr(token_start), previous_width);
    if (!added) return std::unexpected(added.error());
  }
  std::vector<std::string> keywords;
  keywords.reserve(canonical.ordered.size());
  for (const auto& entry : canonical.ordered) {
    auto decoded = encoding::decode_cp932(entry);
    if (!decoded) return std::unexpected(ShareStoreError::storage("decode-search-keyword", Class::Transaction));
    keywords.push_back(std::move(*decoded));
  }
  return keywords;
}

std::expected<std::vector<ShareSearchTerm>, ShareStoreError> expand_keyword_terms(
    const std::vector<ShareSearchTerm>& terms) {
  std::vector<ShareSearchTerm> out;
  // Per kind: a keyword both wanted and excluded keeps both conditions.
  std::unordered_set<std::string> seen[2];
  std::size_t taken = 0;
  for (const auto& term : terms) {
    if (term.kind != SearchTermKind::FilenameContains && term.kind != SearchTermKind::FilenameExcludes) {
      out.push_back(term);
      continue;
    }
    if (taken >= kMaxSearchKeywords) continue;
    auto keywords = encode_search_keywords(term.text);
    if (!keywords) return std::unexpected(keywords.error());
    auto& kind_seen = seen[term.kind == SearchTermKind::FilenameContains ? 0 : 1];
    for (auto& keyword : *keywords) {
      if (taken >= kMaxSearchKeywords) break;
      if (!kind_seen.insert(keyword).second) continue;
      ++taken;
      out.push_back(ShareSearchTerm{term.kind, SearchComparator::None, 0, std::move(keyword)});
    }
  }
  return out;
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string fold_halfwidth_katakana(std::string_view text) {
  const std::vector<char32_t> cps = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0xFF66 || cp > 0xFF9D) {
      append_utf8(out, cp);
      continue;
    }
    const char32_t full = kHalfwidthKanaTable[cp - 0xFF66];
    const char32_t next = i + 1 < cps.size() ? cps[i + 1] : 0;
    if (next == kSemiVoicedMark && contains(kSemiVoicedBases, full)) {
      append_utf8(out, full + 2);
      ++i;
    } else if (next == kVoicedMark && full == U'ウ') {
      append_utf8(out, U'ヴ');
      ++i;
    } else if (next == kVoicedMark && contains(kVoicedBases, full)) {
      append_utf8(out, full + 1);
      ++i;
    } else {
      append_utf8(out, full);
    }
  }
  return out;
}

std::string split_fullwidth_katakana(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : code_points(text)) {
    char32_t base = cp;
    char32_t mark = 0;
    if (cp == U'ヴ') {
      base = U'ウ';
      mark = kVoicedMark;
    } else if (cp >= 1 && contains(kVoicedBases, cp - 1)) {
      base = cp - 1;
      mark = kVoicedMark;
    } else if (cp >= 2 && contains(kSemiVoicedBases, cp - 2)) {
      base = cp - 2;
      mark = kSemiVoicedMark;
    }
    const std::size_t index = kHalfwidthKanaTable.find(base);
    if (index == std::u32string_view::npos) {
      append_utf8(out, cp);
      continue;
    }
    append_utf8(out, static_cast<char32_t>(0xFF66 + index));
    if (mark != 0) append_utf8(out, mark);
  }
  return out;
}

std::vector<std::string> detail::alnum_like_candidates(std::string_view keyword) {
  // ASCII has no katakana to vary and no full-width letter or digit to
  // narrow: the keyword is its own only variant, and each of its bytes
  // widens on its own.
  std::vector<std::string> candidates;
  candidates.reserve(3);
  candidates.emplace_back(keyword);
  for (const bool upper : {false, true}) {
    std::string wide;
    wide.reserve(keyword.size() * 3);
    for (const char c : keyword) {
      char32_t cp = static_cast<unsigned char>(c);
      if (upper && cp >= 'a' && cp <= 'z') cp -= 0x20;
      if (!upper && cp >= 'A' && cp <= 'Z') cp += 0x20;
      append_utf8(wide, cp + 0xFEE0);
    }
    // Digits alone widen the same either way.
    if (std::find(candidates.begin(), candidates.end(), wide) == candidates.end()) {
      candidates.push_back(std::move(wide));
    }
  }
  return candidates;
}

std::vector<std::string> detail::like_candidates(std::string_view keyword) {
  const std::string variants[] = {std::string(keyword), fold_halfwidth_katakana(keyword),
                                  split_fullwidth_katakana(keyword)};
  std::vector<std::string> candidates;
  for (const auto& variant : variants) {
    const std::string ascii = to_ascii_alnum(variant);
    for (std::string candidate : {ascii, widen(ascii, false), widen(ascii, true)}) {
      if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
        candidates.push_back(std::move(candidate));
      }
    }
  }
  return candidates;
}

namespace {

// The catalogue's search start with the name index as the outer loop: each
// matching name's share is then read by its sequence.
const std::string& indexed_search_select() {
  static const std::string sql = [] {
    std::string text = protocol::get_share_schema_catalogue().search_select;
    constexpr std::string_view from = " FROM shares AS s ";
    const std::size_t at = text.find(from);
    if (at != std::string::npos) {
      text.replace(at, from.size(), " FROM share_names AS n CROSS JOIN shares AS s ON s.created_sequence=n.rowid ");
    }
    return text;
  }();
  return sql;
}

}  // namespace

namespace {

// One trigram of a candidate, quoted for the index's query syntax.
void append_trigram(std::string& match, const std::vector<char32_t>& characters, std::size_t start, bool folded) {
  match.push_back('"');
  for (std::size_t i = start; i < start + 3; ++i) {
    const char32_t cp = folded ? fold_trigram_letter(characters[i]) : characters[i];
    if (cp == '"') match.push_back('"');
    append_utf8(match, cp);
  }
  match.push_back('"');
}

// The trigrams at every third character and the last one: together they
// cover the candidate. A long candidate asks for its first ones and its
// last one only.
std::string covering_trigrams(const std::vector<char32_t>& characters) {
  std::string branch = "(";
  const std::size_t last = characters.size() - 3;
  for (std::size_t start = 0, taken = 1;; ++taken) {
    if (start != 0) branch += " AND ";
    append_trigram(branch, characters, start, false);
    if (start == last) break;
    // The last trigram keeps the final place.
    start = taken + 1 < kMaxTrigramsPerCandidate ? std::min(start + 3, last) : last;
  }
  branch += ")";
  return branch;
}

// The candidate's rarest trigram by the counts, with the others that are
// nearly as rare (they narrow the names further for little reading), at
// most kMaxTrigramsPerCandidate, in the candidate's order. The letters are
// written folded, as the index reads them anyway, so that candidates that
// differ only in case ask the same.
std::string rarest_trigrams(const std::vector<char32_t>& characters, const ShareNameCounts& counts) {
  // Trigram positions looked at: enough for any keyword a name can hold
  // many of; any subset still finds every name.
  constexpr std::size_t kMaxPositions = 64;
  const std::size_t positions = std::min(characters.size() - 2, kMaxPositions);
  std::vector<std::pair<std::uint32_t, std::size_t>> ranked;
  ranked.reserve(positions);
  for (std::size_t start = 0; start < positions; ++start) {
    ranked.emplace_back(counts.estimate(characters[start], characters[start + 1], characters[start + 2]), start);
  }
  std::sort(ranked.begin(), ranked.end());
  const std::uint64_t rarest = ranked.front().first;
  const std::uint64_t near = 4 * rarest + 16;
  std::vector<std::size_t> chosen;
  for (const auto& [estimate, start] : ranked) {
    if (chosen.size() == kMaxTrigramsPerCandidate || (!chosen.empty() && estimate > near)) break;
    chosen.push_back(start);
  }
  std::sort(chosen.begin(), chosen.end());
  std::string branch = "(";
  for (std::size_t start : chosen) {
    if (branch.size() > 1) branch += " AND ";
    append_trigram(branch, characters, start, true);
  }
  branch += ")";
  return branch;
}

// Whether the trigram index finds every name that holds this LIKE
// candidate: three characters at least, no NUL and only UTF-8.
bool index_serves(const std::vector<char32_t>& characters) {
  return characters.size() >= 3 &&
         std::none_of(characters.begin(), characters.end(), [](char32_t cp) { return cp == 0 || cp >= 0x110000; });
}

// Whether share_name_match answers the keyword, without making its text.
bool has_share_name_match(std::string_view keyword) {
  // An ASCII keyword is its own katakana forms, and each of its full-width
  // forms has one character for each of its bytes: every candidate is
  // served exactly when the keyword itself is.
  if (std::all_of(keyword.begin(), keyword.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return keyword.size() >= 3 && keyword.find('\0') == std::string_view::npos;
  }
  const std::vector<std::string> candidates = like_candidates(keyword);
  return std::all_of(candidates.begin(), candidates.end(),
                     [](const std::string& candidate) { return index_serves(code_points(candidate)); });
}

}  // namespace

std::optional<std::string> share_name_match(std::string_view keyword, const ShareNameCounts* counts) {
  // LIKE compares characters one by one, ASCII letters without case and
  // every other character exactly; the trigram tokenizer folds case
  // character by character too, so every name a candidate is in holds each
  // three characters of the candidate, and any of them find a superset of
  // its names. Without counts the covering trigrams are asked for, which
  // walk far fewer of the long lists that common trigrams have than the
  // whole phrase would; with them, the rarest. SQLite reads text up to its
  // first NUL in LIKE but the index would want the rest as well: such a
  // keyword, one of under three characters (no trigram) and one that is not
  // UTF-8 are left to the scan. A candidate asks for a bounded number of
  // trigrams: SQLite's progress callback does not run while FTS5 reads a
  // trigram's list, so the page's deadline could not stop a long one.
  const bool counted = counts != nullptr && counts->complete();
  std::vector<std::string> branches;
  for (const auto& candidate : like_candidates(keyword)) {
    const std::vector<char32_t> characters = code_points(candidate);
    if (!index_serves(characters)) return std::nullopt;
    std::string branch = counted ? rarest_trigrams(characters, *counts) : covering_trigrams(characters);
    if (std::find(branches.begin(), branches.end(), branch) == branches.end()) branches.push_back(std::move(branch));
  }
  std::string match = "(";
  for (const auto& branch : branches) {
    if (match.size() > 1) match += " OR ";
    match += branch;
  }
  match += ")";
  return match;
}

void build_share_search_sql(std::string& sql, SqlParameters& parameters, std::string_view keyword, bool negated) {
  const std::vector<std::string> candidates = like_candidates(keyword);
  sql += negated ? " AND NOT (" : " AND (";
  bool first = true;
  for (const auto& candidate : candidates) {
    parameters.emplace_back("%" + escape_like_pattern(candidate) + "%");
    if (!first) sql += " OR ";
    first = false;
    sql += "s.filename LIKE " + sql_parameter(parameters.size()) + " ESCAPE '\\'";
  }
  sql += ")";
}

void append_wma_marker_clause(std::string& sql, SqlParameters& parameters, bool exclude_marked) {
  parameters.emplace_back(std::int64_t{24});
  const std::size_t m = parameters.size();
  parameters.emplace_back(std::int64_t{16000});
  const std::size_t n = parameters.size();
  const std::string inner = "(s.bitrate IS " + sql_parameter(m) + " AND s.frequency IS " + sql_parameter(n) + ")";
  if (exclude_marked) {
    sql += " AND s.media_class=0 AND NOT " + inner;
  } else {
    sql += " AND (s.media_class<>0 OR " + inner + ")";
  }
}

std::expected<void, ShareStoreError> append_search_comparison(std::string& sql, SqlParameters& parameters,
                                                              std::string_view column, SearchComparator comparator,
                                                              std::uint64_t value) {
  std::string_view op;
  switch (comparator) {
    case SearchComparator::AtLeast:
      op = ">=";
      break;
    case SearchComparator::Equal:
      op = "=";
      break;
    case SearchComparator::AtMost:
      op = "<=";
      break;
    default:
      return {};
  }
  if (value > kI64Max) return std::unexpected(ShareStoreError::storage("convert-search-comparison", Class::Transaction));
  parameters.emplace_back(static_cast<std::int64_t>(value));
  sql += " AND ";
  sql += column;
  sql += op;
  sql += sql_parameter(parameters.size());
  return {};
}

SearchPlan search_plan_of(const std::vector<ShareSearchTerm>& terms) {
  const bool indexed = std::any_of(terms.begin(), terms.end(), [](const ShareSearchTerm& term) {
    return term.kind == SearchTermKind::FilenameContains && has_share_name_match(term.text);
  });
  return indexed ? SearchPlan::NameIndex : SearchPlan::Scan;
}

std::expected<SearchStatement, ShareStoreError> build_search_statement(std::string_view owner_key,
                                                                       const std::vector<ShareSearchTerm>& terms,
                                                                       std::uint64_t cursor, std::uint64_t watermark,
                                                                       std::uint64_t limit, SearchPlan plan,
                                                                       const ShareNameCounts* counts) {
  SearchStatement statement;
  std::string& sql = statement.sql;
  SqlParameters& parameters = statement.parameters;
  // Every FILENAME CONTAINS keyword the index can serve narrows the names;
  // the LIKE conditions below still decide each row.
  // The first kMaxIndexedKeywords of them: fewer keywords still find every
  // name the page wants.
  std::string name_match;
  if (plan == SearchPlan::NameIndex) {
    std::size_t indexed = 0;
    for (const auto& term : terms) {
      if (indexed == kMaxIndexedKeywords) break;
      if (term.kind != SearchTermKind::FilenameContains) continue;
      auto match = share_name_match(term.text, counts);
      if (!match) continue;
      ++indexed;
      if (!name_match.empty()) name_match += " AND ";
      name_match += *match;
    }
  }
  statement.plan = name_match.empty() ? SearchPlan::Scan : SearchPlan::NameIndex;
  sql = statement.plan == SearchPlan::NameIndex ? indexed_search_select()
                                                : protocol::get_share_schema_catalogue().search_select;
  if (watermark > kI64Max) return std::unexpected(ShareStoreError::storage("convert-search-watermark", Class::Transaction));
  parameters.emplace_back(static_cast<std::int64_t>(watermark));
  parameters.emplace_back(SqlBlob{std::string(owner_key)});
  if (cursor > kI64Max) return std::unexpected(ShareStoreError::storage("convert-search-cursor", Class::Transaction));
  parameters.emplace_back(static_cast<std::int64_t>(cursor));
  sql += " AND s.created_sequence>?3";
  const bool typed = std::any_of(terms.begin(), terms.end(), [](const ShareSearchTerm& term) {
    return term.kind == SearchTermKind::Type || term.kind == SearchTermKind::WmaMarker;
  });
  if (!typed) append_wma_marker_clause(sql, parameters, true);
  for (const auto& term : terms) {
    switch (term.kind) {
      case SearchTermKind::FilenameContains:
        build_share_search_sql(sql, parameters, term.text, false);
        break;
      case SearchTermKind::FilenameExcludes:
        build_share_search_sql(sql, parameters, term.text, true);
        break;
      case SearchTermKind::Type: {
        std::string word = term.text;
        for (char& c : word) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
        }
        static constexpr std::pair<std::string_view, std::int64_t> kClasses[] = {
            {"AUDIO", 1}, {"VIDEO", 2}, {"IMAGE", 3}, {"TEXT", 4}, {"APP", 5},
            {"APPLICATION", 5}, {"CD", 6}, {"OTHER", 7}};
        if (word == "MP3") {
          append_wma_marker_clause(sql, parameters, true);
          break;
        }
        for (const auto& [name, number] : kClasses) {
          if (word != name) continue;
          parameters.emplace_back(number);
          sql += " AND s.media_class=" + sql_parameter(parameters.size());
        }
        break;
      }
      case SearchTermKind::Bitrate:
      case SearchTermKind::Frequency:
      case SearchTermKind::Size:
      case SearchTermKind::Duration: {
        const std::string_view column = term.kind == SearchTermKind::Bitrate     ? "s.bitrate"
                                        : term.kind == SearchTermKind::Frequency ? "s.frequency"
                                        : term.kind == SearchTermKind::Size      ? "s.size"
                                                                                 : "s.duration";
        if (auto ok = append_search_comparison(sql, parameters, column, term.comparator, term.number); !ok) {
          return std::unexpected(ok.error());
        }
        break;
      }
      case SearchTermKind::WmaMarker:
        append_wma_marker_clause(sql, parameters, false);
        break;
      default:
        break;
    }
  }
  if (limit > kI64Max) return std::unexpected(ShareStoreError::storage("convert-search-limit", Class::Transaction));
  parameters.emplace_back(static_cast<std::int64_t>(limit));
  const std::string limit_parameter = sql_parameter(parameters.size());
  if (statement.plan == SearchPlan::NameIndex) {
    // The index hands out rowids (the sequences) in order, so the page stops
    // after `limit` rows instead of sorting every match.
    parameters.emplace_back(std::move(name_match));
    sql += " AND n.share_names MATCH " + sql_parameter(parameters.size()) +
           " AND n.rowid>?3 AND n.rowid<=?1 ORDER BY n.rowid LIMIT " + limit_parameter;
  } else {
    sql += " ORDER BY s.created_sequence LIMIT " + limit_parameter;
  }
  return statement;
}

persistence::SqliteResult<void> bind_parameters(persistence::Statement& statement, const SqlParameters& parameters) {
  if (auto ok = statement.expect_parameters(static_cast<int>(parameters.size())); !ok) return ok;
  int index = 0;
  for (const auto& parameter : parameters) {
    ++index;
    persistence::SqliteResult<void> bound;
    if (const auto* number = std::get_if<std::int64_t>(&parameter)) {
      bound = statement.bind(index, *number);
    } else if (const auto* text = std::get_if<std::string>(&parameter)) {
      bound = statement.bind_text(index, *text);
    } else {
      bound = statement.bind_blob(index, blob_of(std::get<SqlBlob>(parameter).bytes).bytes);
    }
    if (!bound) return bound;
  }
  return {};
}

namespace {

// The columns of one search row read straight from SQLite, with the checks
// of Statement's column readers in the same order (index, then type, then
// value), and without their per-call look at the column count. Blob and
// text bytes stay in the statement's own buffer until copied.
class RowColumns {
 public:
  explicit RowColumns(persistence::Statement& statement)
      : statement_(statement.native_handle()), count_(sqlite3_column_count(statement_)) {}

  std::expected<std::int64_t, persistence::SqliteError> integer(int index) const {
    if (auto ok = check(index, SQLITE_INTEGER); !ok) return std::unexpected(ok.error());
    return sqlite3_column_int64(statement_, index);
  }
  std::expected<std::optional<std::int64_t>, persistence::SqliteError> optional_integer(int index) const {
    if (index >= count_) return std::unexpected(error(persistence::SqliteErrorKind::ColumnIndex));
    if (sqlite3_column_type(statement_, index) == SQLITE_NULL) return std::optional<std::int64_t>();
    auto value = integer(index);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::int64_t>(*value);
  }
  std::expected<std::span<const std::uint8_t>, persistence::SqliteError> blob(int index) const {
    if (auto ok = check(index, SQLITE_BLOB); !ok) return std::unexpected(ok.error());
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
    if (data == nullptr) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(data, size);
  }
  // Valid UTF-8 only, as Statement::column_text reads it.
  std::expected<std::string_view, persistence::SqliteError> text(int index) const {
    if (auto ok = check(index, SQLITE_TEXT); !ok) return std::unexpected(ok.error());
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
    const std::string_view view = data == nullptr ? std::string_view() : std::string_view(data, size);
    if (!support::is_valid_utf8(view)) return std::unexpected(error(persistence::SqliteErrorKind::InvalidUtf8));
    return view;
  }
  bool has(int index) const { return index < count_; }
  bool is_null(int index) const { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }

 private:
  static persistence::SqliteError error(persistence::SqliteErrorKind kind) { return {kind, 0, {}}; }
  std::expected<void, persistence::SqliteError> check(int index, int wanted) const {
    if (index >= count_) return std::unexpected(error(persistence::SqliteErrorKind::ColumnIndex));
    if (sqlite3_column_type(statement_, index) != wanted) {
      return std::unexpected(error(persistence::SqliteErrorKind::ColumnType));
    }
    return {};
  }

  sqlite3_stmt* statement_;
  int count_;
};

}  // namespace

std::expected<ShareSearchRow, persistence::SqliteError> read_search_row(persistence::Statement& statement) {
  using persistence::SqliteError;
  using persistence::SqliteErrorKind;
  const SqliteError range{SqliteErrorKind::ColumnRange, 0, {}};
  const RowColumns columns(statement);
  ShareSearchRow row;
  auto sequence = columns.integer(0);
  if (!sequence) return std::unexpected(sequence.error());
  if (*sequence < 0) return std::unexpected(range);
  row.created_sequence = static_cast<std::uint64_t>(*sequence);
  auto instance = columns.blob(1);
  if (!instance) return std::unexpected(instance.error());
  auto generation = columns.blob(2);
  if (!generation) return std::unexpected(generation.error());
  auto instance_id = instance_from_bytes(*instance);
  auto generation_number = generation_from_bytes(*generation);
  if (!instance_id || !generation_number) return std::unexpected(SqliteError{SqliteErrorKind::ColumnType, 0, {}});
  row.session = ShareSessionIdentity{*instance_id, *generation_number};
  auto filename = columns.text(3);
  if (!filename) return std::unexpected(filename.error());
  row.filename = protocol::SharedBytes::copy_of(std::string_view(filename->data(), filename->size()));
  auto size = columns.integer(4);
  if (!size) return std::unexpected(size.error());
  if (*size < 0) return std::unexpected(range);
  row.size = static_cast<std::uint64_t>(*size);
  auto media = columns.integer(5);
  if (!media) return std::unexpected(media.error());
  row.media_class = *media;
  std::optional<std::uint32_t>* optional_columns[] = {&row.bitrate, &row.frequency, &row.duration};
  for (int column = 6; column <= 8; ++column) {
    auto value = columns.optional_integer(column);
    if (!value) return std::unexpected(value.error());
    if (*value) {
      if (**value < 0 || **value > 0xFFFFFFFFLL) return std::unexpected(range);
      *optional_columns[column - 6] = static_cast<std::uint32_t>(**value);
    }
  }
  constexpr int kRootColumn = 9;
  if (!columns.has(kRootColumn)) return std::unexpected(SqliteError{SqliteErrorKind::ColumnIndex, 0, {}});
  if (!columns.is_null(kRootColumn)) {
    auto root = columns.blob(kRootColumn);
    if (!root) return std::unexpected(root.error());
    if (root->size() != 32) return std::unexpected(SqliteError{SqliteErrorKind::ColumnType, 0, {}});
    ShareRoot value{};
    std::copy(root->begin(), root->end(), value.begin());
    row.root = value;
  }
  return row;
}

}  // namespace brellix::shares
