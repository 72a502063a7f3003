// Reading one page of a share search: from the store's mirror when it
// answers the search's shape, else through the search's statement on a
// pooled reader, under a deadline when one is given.
#include "shares/share_search.h"
#include "shares/share_search_budget.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_set>

#include "shares/share_name_counts.h"
#include "shares/share_name_mirror.h"
#include "shares/share_search_text.h"
#include "shares/sorted_steps.h"

namespace brellix::shares {

using detail::is_ascii_alnum;
using detail::kI64Max;
using detail::alnum_like_candidates;

namespace {

using Class = ShareStorageClass;

// Whether a failure may come from the size of the search's own statement
// (too many variables, an expression tree too deep, a pattern too long).
bool may_be_oversized(const persistence::SqliteError& error) {
  if (error.kind == persistence::SqliteErrorKind::ParameterCount) return true;
  if (error.kind != persistence::SqliteErrorKind::Sqlite) return false;
  const int code = error.primary_code();
  return code == SQLITE_ERROR || code == SQLITE_TOOBIG || code == SQLITE_RANGE;
}

// A search of the plainest shape still prepares and runs on this connection:
// then the failure was the search's own, not the store's.
bool plain_search_works(ShareConnection& connection) {
  auto plain = build_search_statement({}, {}, 0, 0, 0);
  if (!plain) return false;
  auto statement = connection.statement(plain->sql);
  if (!statement) return false;
  if (!bind_parameters(**statement, plain->parameters)) return false;
  return (*statement)->run().has_value();
}

}  // namespace

namespace {

// ------------------------------------------------------------ mirrored pages

// The shape of search the mirror answers: FILENAME CONTAINS keywords of
// ASCII letters and digits only, none of the conditions on media class,
// numbers or excluded words. Their LIKE candidates are the keyword and its
// two full-width forms; none holds a LIKE wildcard, an escape or a NUL, so
// each LIKE is a search for the candidate with ASCII letters compared
// without case, up to the name's first NUL, as `contains_folded` does.
constexpr std::size_t kMaxMirroredKeywords = 8;
constexpr std::size_t kMaxMirroredKeywordBytes = 64;

// Entries a page read under a deadline walks before it leaves the page to
// the blocking pool, where it walks them all.
constexpr std::size_t kMirrorEntriesWithinBudget = 8192;

// Trigram lists a page walks side by side.
constexpr std::size_t kMirrorListsWalked = 3;

struct MirroredKeyword {
  // The ASCII candidates first: the only ones an ASCII name can hold.
  std::vector<std::string> candidates;
  std::size_t ascii_candidates = 0;
  std::vector<std::uint32_t> trigrams;
};

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

// Whether `needle` starts at some place before `end` in `name`, that place
// holding `first`, with every byte compared without ASCII case. The places
// are found by memchr, which passes over the bytes between them many at a
// time: most names hold a keyword's first letter in few places or none.
bool contains_folded_from(std::string_view name, std::size_t end, char first, std::string_view needle) {
  const char* const base = name.data();
  std::size_t at = 0;
  while (at < end) {
    const void* hit = std::memchr(base + at, first, end - at);
    if (hit == nullptr) return false;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    std::size_t k = 1;
    while (k < needle.size() && fold_ascii(name[at + k]) == fold_ascii(needle[k])) ++k;
    if (k == needle.size()) return true;
    ++at;
  }
  return false;
}

bool contains_folded(std::string_view name, std::string_view needle) {
  if (needle.size() > name.size()) return false;
  // Places past this one leave too few bytes for the needle.
  const std::size_t end = name.size() - needle.size() + 1;
  const char lower = fold_ascii(needle.front());
  if (contains_folded_from(name, end, lower, needle)) return true;
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 0x20) : lower;
  return upper != lower && contains_folded_from(name, end, upper, needle);
}

std::optional<std::vector<MirroredKeyword>> mirrored_keywords(const std::vector<ShareSearchTerm>& terms) {
  std::vector<MirroredKeyword> keywords;
  for (const auto& term : terms) {
    switch (term.kind) {
      case SearchTermKind::FilenameContains:
        break;
      case SearchTermKind::MaxResults:
      case SearchTermKind::LineSpeed:
      case SearchTermKind::Local:
      case SearchTermKind::ShowSoftware:
      case SearchTermKind::ShowQueue:
      case SearchTermKind::WmaFile:
        continue;
      default:
        return std::nullopt;
    }
    const std::string_view text = term.text;
    if (text.size() < 3 || text.size() > kMaxMirroredKeywordBytes || keywords.size() == kMaxMirroredKeywords) {
      return std::nullopt;
    }
    if (!std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    MirroredKeyword keyword;
    // The keyword and its full-width forms: each folds to the keyword's
    // letters and digits place by place, so each trigram list of the
    // keyword holds every name that holds a candidate, and none holds a
    // LIKE wildcard, an escape or a NUL. Only the first is ASCII.
    keyword.candidates = alnum_like_candidates(text);
    keyword.ascii_candidates = 1;
    keyword.trigrams = ShareNameMirror::trigrams_of(text);
    if (keyword.trigrams.empty()) return std::nullopt;
    keywords.push_back(std::move(keyword));
  }
  if (keywords.empty()) return std::nullopt;
  return keywords;
}

bool matches_mirrored(const MirroredShare& share, std::string_view owner_key,
                      const std::vector<MirroredKeyword>& keywords) {
  const ShareSearchRow& row = share.row;
  if (!share.counted || share.duplicate || share.owner_key == owner_key) return false;
  // The marker rule of a search without a media class: mp3 rows not marked
  // as WMA (bitrate 24 and frequency 16000).
  if (row.media_class != 0 || (row.bitrate == 24u && row.frequency == 16000u)) return false;
  const std::string_view name(row.filename.view().data(), share.compared_length);
  return std::all_of(keywords.begin(), keywords.end(), [&](const MirroredKeyword& keyword) {
    const auto tested = keyword.candidates.begin() +
                        static_cast<std::ptrdiff_t>(share.compared_ascii ? keyword.ascii_candidates
                                                                         : keyword.candidates.size());
    return std::any_of(keyword.candidates.begin(), tested,
                       [&](const std::string& candidate) { return contains_folded(name, candidate); });
  });
}

// Rows a mirrored page makes room for at once; a larger page grows.
constexpr std::uint64_t kReservedMirroredRows = 256;

// Rows of a mirrored page read ahead together, and how far ahead of its
// turn a row's name is read.
constexpr std::size_t kRowsPerBatch = 16;
constexpr std::size_t kRowsReadAhead = 4;

}  // namespace

// A page the mirror does not answer is read by the statement, which reports
// what it reports.
std::optional<MirroredPage> read_mirrored_page(const ShareStore& store, std::string_view owner_key,
                                               const std::vector<ShareSearchTerm>& terms, std::uint64_t cursor,
                                               std::uint64_t watermark, std::uint64_t limit, bool budgeted) {
  const auto& mirror = store.state().mirror;
  if (!mirror || !mirror->trusted() || store.health()) return std::nullopt;
  if (watermark > kI64Max || cursor > kI64Max || limit > kI64Max) return std::nullopt;
  auto keywords = mirrored_keywords(terms);
  if (!keywords) return std::nullopt;
  return mirror->read([&](const ShareNameMirror::View& view) {
    MirroredPage answer;
    answer.page.rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kReservedMirroredRows)));
    // Every name the page wants is in each list of each keyword's trigrams:
    // the shortest list is walked, and a row is looked at only when the next
    // shortest lists hold it too.
    std::vector<std::span<const std::uint32_t>> lists;
    for (const auto& keyword : *keywords) {
      for (std::uint32_t trigram : keyword.trigrams) lists.push_back(view.posting(trigram));
    }
    std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    lists.resize(std::min(lists.size(), kMirrorListsWalked));
    const std::span<const std::uint32_t> list = lists.front();
    std::vector<std::span<const std::uint32_t>::iterator> others;
    for (std::size_t i = 1; i < lists.size(); ++i) others.push_back(lists[i].begin());
    auto in_others = [&](std::uint64_t sequence) {
      for (std::size_t i = 0; i < others.size(); ++i) {
        others[i] = first_not_below(others[i], lists[i + 1].end(), sequence);
        if (others[i] == lists[i + 1].end() || *others[i] != sequence) return false;
      }
      return true;
    };
    // The rows a page reads lie far apart and have mostly left the cache
    // since the last search that read them. The walk gathers a batch of
    // the entries that every walked list holds (reading the lists alone),
    // then reads ahead, in steps, the batch's table entries, its rows, and
    // each row's name a few rows before its turn, so that the reads of
    // several rows overlap instead of following one another. An entry
    // outside the batch is never read ahead: the lists that tell it out
    // cost no row.
    std::vector<std::uint32_t> batch;
    std::vector<const MirroredShare*> batch_rows;
    batch.reserve(kRowsPerBatch);
    batch_rows.reserve(kRowsPerBatch);
    auto at = std::upper_bound(list.begin(), list.end(), cursor);
    std::size_t examined = 0;
    std::uint64_t previous = cursor;
    bool walked = false;
    while (!walked && answer.page.rows.size() < limit) {
      batch.clear();
      bool past_budget = false;
      for (; batch.size() < kRowsPerBatch; ++at) {
        if (at == list.end() || *at > watermark) {
          walked = true;
          break;
        }
        const std::uint64_t sequence = *at;
        if (sequence == previous) continue;
        previous = sequence;
        if (budgeted && ++examined > kMirrorEntriesWithinBudget) {
          past_budget = true;
          break;
        }
        if (in_others(sequence)) batch.push_back(static_cast<std::uint32_t>(sequence));
      }
      for (std::uint32_t sequence : batch) view.prefetch_entry(sequence);
      batch_rows.clear();
      for (std::uint32_t sequence : batch) {
        const MirroredShare* share = view.find(sequence);
        if (share != nullptr) MirrorRows::prefetch_row(*share);
        batch_rows.push_back(share);
      }
      auto prefetch_name = [&](std::size_t i) {
        if (i < batch_rows.size() && batch_rows[i] != nullptr) MirrorRows::prefetch_name(*batch_rows[i]);
      };
      for (std::size_t i = 0; i < kRowsReadAhead; ++i) prefetch_name(i);
      for (std::size_t i = 0; i < batch_rows.size() && answer.page.rows.size() < limit; ++i) {
        prefetch_name(i + kRowsReadAhead);
        const MirroredShare* share = batch_rows[i];
        if (share == nullptr || !matches_mirrored(*share, owner_key, *keywords)) continue;
        answer.page.rows.push_back(share->row);
      }
      // The entries walked before the budget ran out did not fill the page.
      if (past_budget && answer.page.rows.size() < limit) {
        answer.over_budget = true;
        return answer;
      }
    }
    if (!answer.page.rows.empty()) answer.page.next_cursor = answer.page.rows.back().created_sequence;
    return answer;
  });
}

std::optional<std::uint64_t> mirrored_share_watermark(const ShareStore& store) {
  const auto& mirror = store.state().mirror;
  if (!mirror || !mirror->trusted() || store.health()) return std::nullopt;
  return mirror->read([](const ShareNameMirror::View& view) { return view.max_sequence(); });
}

namespace {

// A page read's deadline, checked by SQLite's progress callback; `passed`
// tells an interruption by the deadline from any other.
struct PageDeadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

int stop_past_deadline(void* context) {
  auto* deadline = static_cast<PageDeadline*>(context);
  if (std::chrono::steady_clock::now() < deadline->at) return 0;
  deadline->passed = true;
  return 1;
}

// Rows a page makes room for at once; a larger page grows as it is read.
constexpr std::uint64_t kReservedPageRows = 256;

// SQLite virtual machine steps between two looks at the clock.
constexpr int kStepsPerDeadlineCheck = 1000;

// Installs the deadline's callback on a pooled connection for one read and
// takes it off again, so that the connection goes back to the pool as it was.
class DeadlineGuard {
 public:
  DeadlineGuard(sqlite3* handle, PageDeadline* deadline) : handle_(deadline ? handle : nullptr) {
    if (handle_) sqlite3_progress_handler(handle_, kStepsPerDeadlineCheck, stop_past_deadline, deadline);
  }
  ~DeadlineGuard() {
    if (handle_) sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
  }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

 private:
  sqlite3* handle_;
};

// One page; with a deadline, nothing once the deadline stopped the statement.
std::optional<std::expected<ShareSearchPage, ShareStoreError>> read_search_page(
    const ShareStore& store, std::string_view owner_key, const std::vector<ShareSearchTerm>& terms,
    std::uint64_t cursor, std::uint64_t watermark, std::uint64_t limit, SearchPlan plan, PageDeadline* deadline) {
  if (plan == SearchPlan::NameIndex) {
    if (auto mirrored = read_mirrored_page(store, owner_key, terms, cursor, watermark, limit, deadline != nullptr)) {
      if (mirrored->over_budget) return std::nullopt;
      return std::move(mirrored->page);
    }
  }
  auto reader = open_share_reader(store);
  if (!reader) return std::unexpected(reader.error());
  auto built = build_search_statement(owner_key, terms, cursor, watermark, limit, plan, reader->connection().name_counts());
  if (!built) {
    if (built.error().step != "convert-search-comparison") mark_share_storage_unhealthy(store, built.error().storage_class);
    return std::unexpected(built.error());
  }
  ShareConnection& connection = reader->connection();
  // A refusal of the indexed statement is retried as the scan, which then
  // answers exactly as it would have on its own.
  const bool indexed = built->plan == SearchPlan::NameIndex;
  auto rescan = [&] {
    return read_search_page(store, owner_key, terms, cursor, watermark, limit, SearchPlan::Scan, deadline);
  };
  auto oversized = [&](const persistence::SqliteError& error) {
    return may_be_oversized(error) && (indexed || plain_search_works(connection));
  };
  ShareSearchPage page;
  page.rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kReservedPageRows)));
  {
    auto statement = connection.statement(built->sql);
    if (!statement) {
      if (oversized(statement.error())) return indexed ? rescan() : page;
      return std::unexpected(record_storage_failure(store, "prepare-search", statement.error(), Class::Schema));
    }
    if (auto bound = bind_parameters(**statement, built->parameters); !bound) {
      if (oversized(bound.error())) return indexed ? rescan() : page;
      return std::unexpected(record_storage_failure(store, "query-search-rows", bound.error(), Class::Transaction));
    }
    DeadlineGuard guard(connection.db().native_handle(), deadline);
    for (;;) {
      auto row = (*statement)->step();
      if (!row) {
        if (deadline && deadline->passed) {
          (*statement)->reset();
          return std::nullopt;
        }
        if (page.rows.empty() && oversized(row.error())) return indexed ? rescan() : page;
        return std::unexpected(record_storage_failure(store, "query-search-rows", row.error(), Class::Transaction));
      }
      if (!*row) break;
      auto read = read_search_row(**statement);
      if (!read) return std::unexpected(record_storage_failure(store, "read-search-rows", read.error(), Class::Transaction));
      page.rows.push_back(std::move(*read));
    }
  }
  if (!page.rows.empty()) page.next_cursor = page.rows.back().created_sequence;
  return page;
}

}  // namespace

std::expected<ShareSearchPage, ShareStoreError> search_shares(const ShareStore& store, std::string_view owner_key,
                                                              const std::vector<ShareSearchTerm>& terms,
                                                              std::uint64_t cursor, std::uint64_t watermark,
                                                              std::uint64_t limit, SearchPlan plan) {
  // Without a deadline the read always answers.
  return *read_search_page(store, owner_key, terms, cursor, watermark, limit, plan, nullptr);
}

std::optional<std::expected<ShareSearchPage, ShareStoreError>> search_shares_within(
    const ShareStore& store, std::string_view owner_key, const std::vector<ShareSearchTerm>& terms,
    std::uint64_t cursor, std::uint64_t watermark, std::uint64_t limit, std::chrono::nanoseconds budget) {
  PageDeadline deadline{std::chrono::steady_clock::now() + budget};
  return read_search_page(store, owner_key, terms, cursor, watermark, limit, SearchPlan::NameIndex, &deadline);
}

}  // namespace brellix::shares
