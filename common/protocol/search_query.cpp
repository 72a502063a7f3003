#include "protocol/search_query.h"

#include <algorithm>
#include <array>
#include <optional>

namespace brellix::protocol {

namespace {

constexpr std::uint64_t kMaxI32 = 2147483647;
constexpr std::uint64_t kMaxI64 = 9223372036854775807ULL;

bool equals_ascii_nocase(std::string_view token, std::string_view upper) {
  if (token.size() != upper.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

enum class Keyword : std::uint8_t {
  Filename,
  MaxResults,
  Type,
  LineSpeed,
  Bitrate,
  Frequency,
  Size,
  Duration,
  LocalOnly,
  ShowSoftware,
  ShowQueue,
  WmaFile,
};

struct KeywordRule {
  std::string_view name;
  Keyword keyword;
  std::size_t operands;
};

constexpr std::array<KeywordRule, 15> kKeywords = {{
    {"FILENAME", Keyword::Filename, 2},
    {"MAX_RESULTS", Keyword::MaxResults, 1},
    {"TYPE", Keyword::Type, 1},
    {"LINESPEED", Keyword::LineSpeed, 2},
    {"BITRATE", Keyword::Bitrate, 2},
    {"FREQ", Keyword::Frequency, 2},
    {"SIZE", Keyword::Size, 2},
    {"FILESIZE", Keyword::Size, 2},
    {"DURATION", Keyword::Duration, 2},
    {"LOCAL", Keyword::LocalOnly, 0},
    {"LOCAL_ONLY", Keyword::LocalOnly, 0},
    {"SHOW_SOFTWARE", Keyword::ShowSoftware, 0},
    {"SHOW_QUEUE", Keyword::ShowQueue, 0},
    {"WMA-FILE", Keyword::WmaFile, 0},
    {"WMA_FILE", Keyword::WmaFile, 0},
}};

const KeywordRule* find_keyword(std::string_view upper) {
  for (const auto& rule : kKeywords) {
    if (rule.name == upper) return &rule;
  }
  return nullptr;
}

SearchComparator comparator_of(std::string_view upper) {
  if (upper.find("BEST") != std::string_view::npos) return SearchComparator::AtBest;
  if (upper.find("EQUAL") != std::string_view::npos) return SearchComparator::EqualTo;
  if (upper.find("LEAST") != std::string_view::npos) return SearchComparator::AtLeast;
  return SearchComparator::Unspecified;
}

// The class named by a TYPE text: the last of mp3 audio video text image app
// cd that the lower-cased text contains, so "cd" outranks "app" and so on.
std::string media_type_of(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 7> kByRank = {"cd",   "app",   "image", "text",
                                                              "video", "audio", "mp3"};
  for (const auto word : kByRank) {
    if (text.find(word) != std::string::npos) return std::string(word);
  }
  return "invalid";
}

// A numeric operand never fails the query: what does not read, or lies past
// the keyword's bound, becomes the keyword's fallback value.
std::uint64_t numeric_value(Keyword keyword, std::string_view field) {
  const auto parsed = parse_decimal_field(field);
  switch (keyword) {
    case Keyword::LineSpeed:
    case Keyword::Duration:
      return parsed && *parsed <= kMaxI32 ? *parsed : 0;
    case Keyword::Bitrate:
      return parsed && *parsed <= kMaxI32 && *parsed != 0 ? *parsed : 24;
    case Keyword::Frequency:
      return parsed && *parsed <= kMaxI32 ? *parsed : 16000;
    case Keyword::Size:
      return parsed && *parsed <= kMaxI64 ? *parsed : 0;
    default:
      return 0;
  }
}

SearchClauseKind numeric_kind(Keyword keyword) {
  switch (keyword) {
    case Keyword::LineSpeed: return SearchClauseKind::LineSpeed;
    case Keyword::Bitrate: return SearchClauseKind::Bitrate;
    case Keyword::Frequency: return SearchClauseKind::Frequency;
    case Keyword::Size: return SearchClauseKind::Size;
    default: return SearchClauseKind::Duration;
  }
}

struct Positioned {
  std::size_t position = 0;
  SearchClause clause;
};

// Slots of the kinds that hold one clause each, indexed by kind (2 to 8).
using Slots = std::array<std::optional<Positioned>, 9>;

}  // namespace

std::expected<std::string, ShareRequestError> parse_keyword_token(std::string_view token) {
  std::string out(token);
  for (char& c : out) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x80) return std::unexpected(ShareRequestError::Malformed);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::expected<std::vector<SearchClause>, ShareRequestError> parse_search_query(
    std::string_view payload) {
  auto validated = validate_share_payload(payload);
  if (!validated) return std::unexpected(validated.error());
  const std::vector<std::string_view>& tokens = *validated;
  if (tokens.size() < 3) return std::unexpected(ShareRequestError::QueryTooShort);

  bool has_pair = false;
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (equals_ascii_nocase(tokens[i], "FILENAME") &&
        equals_ascii_nocase(tokens[i + 1], "CONTAINS")) {
      has_pair = true;
      break;
    }
  }
  if (!has_pair) return std::unexpected(ShareRequestError::FilenameContainsMissing);

  std::vector<Positioned> listed;
  Slots slots;
  bool saw_contains = false;

  std::size_t pos = 0;
  while (pos < tokens.size()) {
    auto upper = parse_keyword_token(tokens[pos]);
    if (!upper) return std::unexpected(upper.error());
    const KeywordRule* rule = find_keyword(*upper);
    if (rule == nullptr) return std::unexpected(ShareRequestError::Malformed);
    if (tokens.size() - pos - 1 < rule->operands) {
      return std::unexpected(ShareRequestError::Malformed);
    }
    const std::size_t at = pos;
    switch (rule->keyword) {
      case Keyword::Filename: {
        auto op = parse_keyword_token(tokens[pos + 1]);
        if (!op) return std::unexpected(op.error());
        auto text = decode_cp932_exact(tokens[pos + 2]);
        if (!text) return std::unexpected(text.error());
        SearchClause clause;
        if (*op == "CONTAINS") {
          clause.kind = SearchClauseKind::FilenameContains;
          saw_contains = true;
        } else if (*op == "EXCLUDES") {
          clause.kind = SearchClauseKind::FilenameExcludes;
        } else {
          return std::unexpected(ShareRequestError::Malformed);
        }
        clause.text = std::move(*text);
        listed.push_back({at, std::move(clause)});
        break;
      }
      case Keyword::MaxResults: {
        const auto count = parse_decimal_field(tokens[pos + 1]);
        if (count && *count <= kMaxI32) {
          SearchClause clause;
          clause.kind = SearchClauseKind::MaxResults;
          clause.value = *count;
          slots[static_cast<std::size_t>(clause.kind)] = Positioned{at, std::move(clause)};
        }
        break;
      }
      case Keyword::Type: {
        auto text = decode_cp932_exact(tokens[pos + 1]);
        if (!text) return std::unexpected(text.error());
        SearchClause clause;
        clause.kind = SearchClauseKind::MediaType;
        clause.text = media_type_of(std::move(*text));
        slots[static_cast<std::size_t>(clause.kind)] = Positioned{at, std::move(clause)};
        break;
      }
      case Keyword::LineSpeed:
      case Keyword::Bitrate:
      case Keyword::Frequency:
      case Keyword::Size:
      case Keyword::Duration: {
        auto comparator = parse_keyword_token(tokens[pos + 1]);
        if (!comparator) return std::unexpected(comparator.error());
        SearchClause clause;
        clause.kind = numeric_kind(rule->keyword);
        clause.comparator = comparator_of(*comparator);
        clause.value = numeric_value(rule->keyword, tokens[pos + 2]);
        slots[static_cast<std::size_t>(clause.kind)] = Positioned{at, std::move(clause)};
        break;
      }
      case Keyword::LocalOnly:
      case Keyword::ShowSoftware:
      case Keyword::ShowQueue:
      case Keyword::WmaFile: {
        SearchClause clause;
        clause.kind = rule->keyword == Keyword::LocalOnly      ? SearchClauseKind::LocalOnly
                      : rule->keyword == Keyword::ShowSoftware ? SearchClauseKind::ShowSoftware
                      : rule->keyword == Keyword::ShowQueue    ? SearchClauseKind::ShowQueue
                                                               : SearchClauseKind::WmaFile;
        listed.push_back({at, std::move(clause)});
        break;
      }
    }
    pos += 1 + rule->operands;
  }

  if (!saw_contains) return std::unexpected(ShareRequestError::Malformed);

  auto& bitrate = slots[static_cast<std::size_t>(SearchClauseKind::Bitrate)];
  auto& frequency = slots[static_cast<std::size_t>(SearchClauseKind::Frequency)];
  if (bitrate && frequency && bitrate->clause.comparator == SearchComparator::EqualTo &&
      bitrate->clause.value == 24 && frequency->clause.comparator == SearchComparator::EqualTo &&
      frequency->clause.value == 16000) {
    SearchClause derived;
    derived.kind = SearchClauseKind::Bitrate24Frequency16000;
    listed.push_back({bitrate->position, std::move(derived)});
    bitrate.reset();
    frequency.reset();
    slots[static_cast<std::size_t>(SearchClauseKind::Duration)].reset();
  }

  for (auto& slot : slots) {
    if (slot) listed.push_back(std::move(*slot));
  }
  std::sort(listed.begin(), listed.end(),
            [](const Positioned& a, const Positioned& b) { return a.position < b.position; });
  std::vector<SearchClause> out;
  out.reserve(listed.size());
  for (auto& item : listed) out.push_back(std::move(item.clause));
  return out;
}

}  // namespace brellix::protocol
