#include "features/search/share_query.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "features/command/reply_batches.h"
#include "features/search/share_replies.h"
#include "observability/activity.h"
#include "observability/event_line.h"
#include "protocol/qeb/hash.h"
#include "registry/registry_checks.h"
#include "runtime/scheduler.h"
#include "shares/share_frames.h"
#include "shares/share_queries.h"
#include "shares/share_search.h"
#include "shares/share_search_budget.h"

namespace brellix::features {

using SearchPageResult = std::expected<shares::ShareSearchPage, shares::ShareStoreError>;

// A search's first step: its keyword terms expanded and, for a search with
// a word, the watermark and the first page under it.
struct FirstSearchTrip {
  std::expected<std::vector<shares::ShareSearchTerm>, shares::ShareStoreError> terms;
  bool has_word = false;
  std::expected<std::uint64_t, shares::ShareStoreError> watermark{0};
  std::optional<SearchPageResult> page;
};

using TripAnswer = std::expected<FirstSearchTrip, runtime::BlockingError>;

// The first trip of a short request as far as the requester's own worker
// reads it: the answer, or none with the expanded terms left for the pool.
struct TripHere {
  std::optional<TripAnswer> answer;
  std::optional<FirstSearchTrip> expanded;
};

struct SearchFirstTrip {
  TripHere here;
};

namespace {

constexpr std::uint16_t kHashLineType = 9275;
constexpr registry::UserLevel kLevelAdmin = 3;

void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = current > std::numeric_limits<std::uint64_t>::max() - amount ? std::numeric_limits<std::uint64_t>::max()
                                                                         : current + amount;
  } while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

// The LINESPEED terms are compared here, with the holder's speed; the share
// store applies every other comparison.
bool passes_line_speed(const std::vector<shares::ShareSearchTerm>& terms, std::uint8_t speed) {
  for (const auto& term : terms) {
    if (term.kind != shares::SearchTermKind::LineSpeed) continue;
    switch (term.comparator) {
      case shares::SearchComparator::AtLeast:
        if (speed < term.number) return false;
        break;
      case shares::SearchComparator::Equal:
        if (speed != term.number) return false;
        break;
      case shares::SearchComparator::AtMost:
        if (speed > term.number) return false;
        break;
      case shares::SearchComparator::None:
        break;
    }
  }
  return true;
}

bool known_nonzero(const std::optional<std::uint32_t>& address) { return address && *address != 0; }

// The bytes a chunk reserves for each of its results (a result line is about
// a hundred bytes; a longer one grows the chunk).
constexpr std::size_t kResultChunkBytes = 160;

// Holders a search makes room for at once; more grow the maps as usual.
constexpr std::uint64_t kReservedHolders = 256;


std::uint64_t search_result_cap(const std::vector<shares::ShareSearchTerm>& terms, std::uint64_t default_results) {
  const auto summary = shares::summarize_search_terms(terms);
  return summary.max_results ? std::min<std::uint64_t>(default_results, *summary.max_results) : default_results;
}

bool record_completion(const ShareQueryAsk& query, std::string_view event, std::uint64_t count) {
  if (!query.record_event) return true;
  if (query.record_event(event, count)) return true;
  observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event={}", event);
  return false;
}

// Ends a request that is neither a usable search nor a browse.
// kept alive by: the query task, which owns the query and awaits this step
runtime::Awaitable<ShareQueryReport> end_unusable(LocalShareQuery& query) {
  ShareQueryReport report;
  auto frame = features::build_end_of_results_frame(query.message, query.max_payload);
  if (frame) {
    report.end_frame_queued =
        co_await send_final_result_frame(query.results, *query.sources.registry, query.requester_key, *frame);
  }
  co_return report;
}

// Whether a holder is still online, looked at once per page: the page's
// frames are queued together after it is made. The look is the terminal's
// own open flag, which the registry clears when the terminal is withdrawn,
// before it is taken out, and never sets again: the same answer as a
// look-up under the registry lock, without copying the terminal's state.
// A holder of its owner's only terminal keeps its look in its own cache
// entry, found with the holder at no further cost; a holder chosen among
// several terminals of its owner is read afresh for each row, so its look
// is kept by key, in a map cleared with each page.
class PageLooks {
 public:
  void next_page() {
    ++page_;
    chosen_.clear();
  }

  bool is_open(const ResolvedHolder& holder) {
    if (HolderCache::Entry* entry = holder.own_entry) {
      if (entry->looked_on_page != page_) {
        entry->looked_on_page = page_;
        entry->looked_open = holder.holder->is_open();
      }
      return entry->looked_open;
    }
    auto [chosen, first_look] = chosen_.try_emplace(holder.holder->key, false);
    if (first_look) chosen->second = holder.holder->is_open();
    return chosen->second;
  }

 private:
  std::uint64_t page_ = 0;  // entries looked on an earlier page hold a smaller count
  std::unordered_map<registry::SessionKey, bool, HolderKeyHash> chosen_;
};

// A page's frames are encoded straight into shared chunks of a few frames
// each and queued together after, so that the requester's session finds
// them waiting side by side and writes them in one go. A chunk costs one
// allocation and one queue slot for all its frames; the requester reads the
// same bytes in the same order as frame by frame.
struct PageChunks {
  explicit PageChunks(std::size_t frames_per_chunk) : per_chunk(frames_per_chunk) {}

  // The chunk the next result is written into, with room for a full chunk
  // when it is a fresh one.
  protocol::ByteBuffer& open() {
    if (in_chunk == 0) chunk.reserve(per_chunk * kResultChunkBytes);
    return chunk;
  }
  // One more result in the open chunk, which is closed once full.
  void counted() {
    if (++in_chunk == per_chunk) close();
  }
  void close() {
    if (in_chunk == 0) return;
    ready.push_back(chunk.freeze());
    frames_in.push_back(in_chunk);
    in_chunk = 0;
  }

  const std::size_t per_chunk;
  std::vector<protocol::SharedBytes> ready;
  std::vector<std::size_t> frames_in;  // results in each of `ready`
  protocol::ByteBuffer chunk;
  std::size_t in_chunk = 0;
};

// The share root of a holder chosen among several terminals of its owner,
// whose row does not carry it: read on the blocking pool; none, said in the
// log, when it cannot be read.
// kept alive by: the query task, which owns the query and its sources and awaits this step
runtime::Awaitable<std::optional<shares::ShareRoot>> read_chosen_holder_root(const HolderSources& sources,
                                                                            std::string owner, std::string filename) {
  std::optional<shares::ShareRoot> root;
  auto root_job = [store = sources.store, owner = std::move(owner), filename = std::move(filename)] {
    return shares::find_holder_root(store, owner, filename);
  };
  auto found = co_await runtime::run_blocking(*sources.pool, std::move(root_job));
  if (!found) {
    observability::write_event_line("BRELLIX_SEARCH_DEGRADED error_id=share-holder-root-task error={}",
                                    runtime::describe(found.error()));
  } else if (!*found) {
    observability::write_event_line("BRELLIX_SEARCH_DEGRADED error_id=share-holder-root error={}",
                                    shares::describe(found->error()));
  } else {
    root = **found;
  }
  co_return root;
}

// Appends one result's frames to `chunk`: its search result (201), with the
// hash line in front of it when the row has a root. False, with the chunk as it
// was, when the row cannot be encoded.
bool append_result_frames(protocol::ByteBuffer& chunk, const ShareQueryAsk& query,
                          const shares::SearchTermSummary& summary, const shares::ShareSearchRow& row,
                          const registry::HolderFacts& identity, std::optional<std::uint32_t> holder_address,
                          const std::optional<shares::ShareRoot>& root) {
  shares::ResultEntry entry{row.filename.view(), row.size, row.bitrate.value_or(0), row.frequency.value_or(0),
                            row.duration.value_or(0)};
  shares::OwnerRecord owner{identity.nick, identity.client_info, holder_address, identity.link_speed, std::nullopt};
  shares::SearchResultOptions options;
  options.asker_level = query.requester_level;
  options.encoding = query.encoding;
  options.show_queue = summary.show_queue;
  options.show_software = summary.show_software;
  options.max_payload = query.max_payload;
  const std::size_t start = chunk.size();
  auto frame = shares::append_search_result_frame(chunk, shares::kSearchResultType, "", shares::kZeroChecksum,
                                                  entry, owner, options);
  if (!frame) {
    observability::write_event_line("BRELLIX_SHARE_SEARCH_ROW_SKIPPED error={}", shares::describe(frame.error()));
    return false;
  }
  if (root) {
    // The hash line goes in front of its search result (201), in the same chunk.
    protocol::Message line{kHashLineType, protocol::SharedBytes::copy_of(protocol::qeb::format_hash_line(*root))};
    auto hash_frame = protocol::encode_frame(line, query.max_payload);
    if (!hash_frame) {
      chunk.truncate(start);
      observability::write_event_line("BRELLIX_SHARE_SEARCH_ROW_SKIPPED error={}",
                                      protocol::describe(hash_frame.error()));
      return false;
    }
    const std::size_t result_end = chunk.size();
    chunk.append(hash_frame->view());
    std::rotate(chunk.data() + start, chunk.data() + result_end, chunk.data() + chunk.size());
  }
  return true;
}

// The search's completion in the operation log and the server's counters.
void record_search_completion(const ShareQueryAsk& query, std::uint64_t delivered) {
  record_completion(query, "search.completed", delivered);
  if (query.counters && delivered > 0) {
    saturating_add(query.counters->searches_with_results, 1);
    saturating_add(query.counters->search_results_delivered, delivered);
  }
}

// What a search carries from one row to the next, in the task and in the
// caller's frame alike.
struct SearchPass {
  SearchPass(const ShareQueryAsk& query, const std::vector<shares::ShareSearchTerm>& search_terms)
      : ask(query),
        terms(search_terms),
        summary(shares::summarize_search_terms(search_terms)),
        cap(search_result_cap(search_terms, query.limits.default_results)),
        requester_key(registry::name_key(query.requester_name)) {
    // Room for a holder per result a usual page brings, so that the maps
    // are not rehashed as they fill.
    const std::size_t expected_holders = static_cast<std::size_t>(std::min<std::uint64_t>(cap, kReservedHolders));
    cache.holders_by_session.reserve(expected_holders);
    cache.terminals_by_owner.reserve(expected_holders);
    cache.results_by_nick.reserve(expected_holders);
  }

  const ShareQueryAsk& ask;
  const std::vector<shares::ShareSearchTerm>& terms;
  const shares::SearchTermSummary summary;
  const std::uint64_t cap;
  const std::string requester_key;
  HolderCache cache;
  PageLooks looks;
};

// One row whose holder is known, encoded into the page's open chunk: true
// when it counts as a result, false when it is passed over.
bool emit_row(SearchPass& pass, PageChunks& chunks, const shares::ShareSearchRow& row, const ResolvedHolder& holder,
              const std::optional<shares::ShareRoot>& root) {
  const ShareQueryAsk& query = pass.ask;
  const registry::HolderFacts& identity = *holder.holder;
  if (holder.name_key == pass.requester_key) return false;
  if (!passes_line_speed(pass.terms, identity.link_speed)) return false;
  std::optional<std::uint32_t> holder_address;
  std::uint64_t* counted = nullptr;
  if (HolderCache::Entry* entry = holder.own_entry) {
    if (!entry->results) {
      entry->wire_address = wire_ipv4(identity.peer_address);
      entry->results = &pass.cache.results_by_nick[identity.nick];
    }
    holder_address = entry->wire_address;
    counted = entry->results;
  } else {
    holder_address = wire_ipv4(identity.peer_address);
    counted = &pass.cache.results_by_nick[identity.nick];
  }
  if (both_firewalled(query.facts, identity.data_port, holder_address)) return false;
  std::uint64_t& count = *counted;
  if (query.limits.owner_result_cap_present && count >= query.limits.owner_result_cap) return false;

  protocol::ByteBuffer& chunk = chunks.open();
  const std::size_t start = chunk.size();
  if (!append_result_frames(chunk, query, pass.summary, row, identity, holder_address, root)) return false;
  if (!pass.looks.is_open(holder)) {
    chunk.truncate(start);
    return false;
  }
  ++count;
  chunks.counted();
  return true;
}

// The first page in the caller's frame: its results counted in `made`;
// false at the first row whose holder or share root takes a wait (what was
// encoded is then of no use).
bool pass_page_now(SearchPass& pass, PageChunks& chunks, const shares::ShareSearchPage& rows, std::uint64_t& made) {
  pass.looks.next_page();
  for (const auto& row : rows.rows) {
    if (made >= pass.cap) break;
    auto quick = resolve_share_holder_now(pass.cache, *pass.ask.sources.registry, session_key_of(row.session));
    if (quick.kind == QuickHolder::Kind::Offline) continue;
    if (quick.kind != QuickHolder::Kind::Single) return false;
    if (!quick.holder) continue;
    std::optional<shares::ShareRoot> root;
    if (pass.ask.facts.qeb_hash) {
      root = row.root;
      if (!root && quick.holder->among_several) return false;
    }
    if (emit_row(pass, chunks, row, *quick.holder, root)) ++made;
  }
  return true;
}

// The search end that closes a search's frames; none, said in the log, when
// it cannot be encoded.
std::optional<protocol::SharedBytes> search_end_frame(const ShareQueryAsk& query) {
  auto end = shares::encode_search_end_frame(query.max_payload);
  if (end) return std::move(*end);
  observability::write_event_line("BRELLIX_SHARE_SEARCH_TERMINAL_DEGRADED error={}", shares::describe(end.error()));
  return std::nullopt;
}

// kept alive by: the query task, which owns the query and awaits this step
runtime::Awaitable<ShareQueryReport> run_search(LocalShareQuery& query, FirstSearchTrip trip) {
  ShareQueryReport report;
  const std::vector<shares::ShareSearchTerm> terms = std::move(*trip.terms);
  SearchPass pass(query, terms);
  const std::uint64_t cap = pass.cap;
  const HolderSources& sources = query.sources;
  std::uint64_t cursor = 0;
  std::uint64_t watermark = 0;

  if (!trip.watermark) {
    observability::write_event_line("BRELLIX_SHARE_SEARCH_DEGRADED error={}", shares::describe(trip.watermark.error()));
  } else {
    watermark = *trip.watermark;
  }
  // The first page rode with the expansion; later ones take trips of their own.
  std::optional<std::expected<SearchPageResult, runtime::BlockingError>> first_page;
  if (trip.page) first_page.emplace(std::move(*trip.page));

  bool stop = false;
  while (!stop && !query.results.is_closed() && report.delivered < cap) {
    const std::uint64_t asked = cap - report.delivered;
    std::expected<SearchPageResult, runtime::BlockingError> page;
    if (first_page) {
      page = std::move(*first_page);
      first_page.reset();
    } else {
      auto page_job = [store = sources.store, owner = pass.requester_key, terms, cursor, watermark, asked] {
        return shares::search_shares(store, owner, terms, cursor, watermark, asked);
      };
      page = co_await runtime::run_blocking(*sources.pool, std::move(page_job));
    }
    if (!page) {
      observability::write_event_line("BRELLIX_SHARE_SEARCH_WORKER_DEGRADED error={}",
                                      runtime::describe(page.error()));
      break;
    }
    if (!*page) {
      observability::write_event_line("BRELLIX_SHARE_SEARCH_DEGRADED error={}", shares::describe(page->error()));
      break;
    }
    const shares::ShareSearchPage& rows = **page;
    const bool exhausted = rows.rows.size() < asked;

    PageChunks chunks(query.chunked_results ? features::kSearchResultsPerChunk : 1);
    std::size_t made = 0;
    pass.looks.next_page();
    for (const auto& row : rows.rows) {
      if (report.delivered + made >= cap || query.results.is_closed()) {
        stop = true;
        break;
      }
      // Most owners are logged in once: their holder is known without a
      // suspension (nor a copy of the row for one), from the request's cache
      // after the first of their rows.
      std::optional<ResolvedHolder> resolved;
      auto quick = resolve_share_holder_now(pass.cache, *sources.registry, session_key_of(row.session));
      if (quick.kind == QuickHolder::Kind::Offline) continue;
      if (quick.kind == QuickHolder::Kind::Single) {
        resolved = quick.holder;
      } else {
        resolved = co_await resolve_share_holder(pass.cache, sources, row);
      }
      if (!resolved) continue;

      std::optional<shares::ShareRoot> root;
      if (query.facts.qeb_hash) {
        root = row.root;
        if (!root && resolved->among_several) {
          auto reading = read_chosen_holder_root(sources, std::string(resolved->name_key), row.filename.to_string());
          root = co_await std::move(reading);
        }
      }
      if (emit_row(pass, chunks, row, *resolved, root)) ++made;
    }
    chunks.close();
    const std::size_t queued = co_await features::send_in_order(query.results, chunks.ready);
    for (std::size_t i = 0; i < queued; ++i) report.delivered += chunks.frames_in[i];
    if (queued < chunks.ready.size()) stop = true;
    if (stop || exhausted || !rows.next_cursor || *rows.next_cursor <= cursor) break;
    cursor = *rows.next_cursor;
  }

  record_search_completion(query, report.delivered);
  if (auto end = search_end_frame(query)) {
    report.end_frame_queued =
        co_await send_final_result_frame(query.results, *sources.registry, query.requester_key, std::move(*end));
  }
  co_return report;
}

// Keyword text up to this many bytes is expanded on the worker that runs
// the search; a longer request goes to the blocking pool whole.
constexpr std::size_t kInlineKeywordBytes = 512;

FirstSearchTrip expand_search_terms(const std::vector<shares::ShareSearchTerm>& terms) {
  FirstSearchTrip trip;
  trip.terms = shares::expand_keyword_terms(terms);
  if (!trip.terms) return trip;
  trip.has_word = std::ranges::any_of(
      *trip.terms, [](const auto& term) { return term.kind == shares::SearchTermKind::FilenameContains; });
  return trip;
}

// The watermark and, when a page is wanted, the first page under it (read
// under watermark 0 when the watermark could not be read).
void read_first_page(FirstSearchTrip& trip, const shares::ShareStore& store, std::string_view owner,
                     std::uint64_t default_results, bool wants_page) {
  const std::uint64_t cap = search_result_cap(*trip.terms, default_results);
  trip.watermark = shares::read_share_watermark(store);
  if (wants_page && cap > 0) {
    trip.page = shares::search_shares(store, owner, *trip.terms, 0, trip.watermark.value_or(0), cap);
  }
}

// How long a page read on the requester's worker may run before it is
// stopped and read again on the blocking pool.
constexpr std::chrono::milliseconds kWorkerPageBudget{1};

// The first trip of a short request. A page the name index narrows usually
// costs less than the hand-over to the blocking pool and back, which is two
// thread wake-ups: it is read here, on the requester's own worker, within a
// budget that keeps the worker's other sessions moving. A page past the
// budget, and one that would scan the whole store, go to the pool.
TripHere first_trip_here(const ShareQueryAsk& query, const std::vector<shares::ShareSearchTerm>& terms,
                         std::string_view owner, bool wants_page) {
  TripHere here;
  try {
    auto& expanded = here.expanded.emplace(expand_search_terms(terms));
    if (!expanded.terms || !expanded.has_word) {
      here.answer.emplace(std::move(expanded));
    } else if (shares::search_plan_of(*expanded.terms) == shares::SearchPlan::NameIndex) {
      const std::uint64_t cap = search_result_cap(*expanded.terms, query.limits.default_results);
      expanded.watermark = shares::read_share_watermark(query.sources.store);
      if (!wants_page || cap == 0) {
        here.answer.emplace(std::move(expanded));
      } else if (auto page = shares::search_shares_within(query.sources.store, owner, *expanded.terms, 0,
                                                          expanded.watermark.value_or(0), cap, kWorkerPageBudget)) {
        expanded.page = std::move(*page);
        here.answer.emplace(std::move(expanded));
      }
    }
  } catch (...) {
    // As a trip that fails on the pool.
    here.answer.emplace(std::unexpect, runtime::BlockingError::TaskFailed);
  }
  return here;
}

// The first trip as read here, finished on the blocking pool when it could
// not be read here.
runtime::Awaitable<TripAnswer> pooled_unless_read_here(
    // kept alive by: the query task, which owns the query and awaits this step
    LocalShareQuery& query, TripHere here, bool wants_page) {
  if (!here.answer) {
    auto page_job = [trip = std::move(*here.expanded), store = query.sources.store,
                     owner = registry::name_key(query.requester_name), default_results = query.limits.default_results,
                     wants_page]() mutable {
      read_first_page(trip, store, owner, default_results, wants_page);
      return std::move(trip);
    };
    here.answer.emplace(co_await runtime::run_blocking(*query.sources.pool, std::move(page_job)));
  }
  co_return std::move(*here.answer);
}

// A search's clauses as share-store terms, with the bytes of their text.
std::vector<shares::ShareSearchTerm> search_terms_of(const protocol::Search& search, std::size_t& keyword_bytes) {
  std::vector<shares::ShareSearchTerm> terms;
  terms.reserve(search.clauses.size());
  keyword_bytes = 0;
  for (const auto& clause : search.clauses) {
    keyword_bytes += clause.text.size();
    terms.push_back(shares::search_term_of(clause));
  }
  return terms;
}

// A browse of a user who is not online: one browse end (213) carrying the name
// as asked.
// kept alive by: the query task, which owns the query and awaits this step
runtime::Awaitable<ShareQueryReport> end_offline_browse(LocalShareQuery& query, std::string target_name) {
  ShareQueryReport report;
  auto end = shares::encode_browse_end_frame(target_name, query.encoding, query.max_payload);
  if (!end) {
    observability::write_event_line("BRELLIX_SHARE_BROWSE_TERMINAL_DEGRADED error={}",
                                    shares::describe(end.error()));
  } else {
    report.end_frame_queued =
        co_await send_final_result_frame(query.results, *query.sources.registry, query.requester_key, std::move(*end));
  }
  co_return report;
}

// kept alive by: the query task, which owns the query and awaits this step
runtime::Awaitable<ShareQueryReport> stream_browse(LocalShareQuery& query,
                                                   std::shared_ptr<const registry::SessionSnapshot> target) {
  ShareQueryReport report;
  const HolderSources& sources = query.sources;
  const std::string target_key = registry::name_key(target->identity().nick);
  const std::uint64_t limit = query.limits.browse_unlimited || query.requester_level > kLevelAdmin
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : query.limits.browse_max_results;
  std::vector<registry::SessionKey> sessions;
  if (auto terminals = registry::list_user_share_keys(*sources.registry, target_key); terminals) {
    for (const auto& terminal : *terminals) sessions.push_back(terminal.key);
  }
  if (sessions.empty()) sessions.push_back(target->key_copy);

  std::vector<std::pair<registry::SessionKey, shares::ShareBrowseRow>> rows;
  auto browse_job = [store = sources.store, sessions] {
    std::vector<std::pair<registry::SessionKey, shares::ShareBrowseRow>> all;
    for (const auto& key : sessions) {
      auto listed = shares::browse_shares(store, share_identity_of(key));
      if (!listed) return std::expected<decltype(all), shares::ShareStoreError>(std::unexpect, listed.error());
      for (auto& row : *listed) all.emplace_back(key, std::move(row));
    }
    return std::expected<decltype(all), shares::ShareStoreError>(std::move(all));
  };
  auto read = co_await runtime::run_blocking(*sources.pool, std::move(browse_job));
  if (!read) {
    observability::write_event_line("BRELLIX_SHARE_BROWSE_WORKER_DEGRADED error={}", runtime::describe(read.error()));
  } else if (!*read) {
    observability::write_event_line("BRELLIX_SHARE_BROWSE_DEGRADED error={}", shares::describe(read->error()));
  } else {
    rows = std::move(**read);
  }

  const std::string_view display = target->identity().nick;
  bool abandoned = false;
  for (const auto& [key, row] : rows) {
    if (report.delivered >= limit || query.results.is_closed()) break;
    shares::ResultEntry entry{row.filename, row.size, row.bitrate.value_or(0), row.frequency.value_or(0),
                              row.duration.value_or(0)};
    auto frame = shares::encode_browse_entry_frame(entry, display, query.encoding, query.max_payload);
    if (!frame) {
      observability::write_event_line("BRELLIX_SHARE_BROWSE_ROW_SKIPPED error={}", shares::describe(frame.error()));
      continue;
    }
    auto permit = co_await query.results.reserve();
    if (!permit) {
      abandoned = true;
      break;
    }
    if (!is_session_live(*sources.registry, target->key_copy)) break;
    std::move(*permit).send(std::move(*frame));
    ++report.delivered;
  }
  const std::uint32_t address =
      query.requester_level >= 2 ? wire_ipv4(target->peer_address).value_or(0) : 0;
  if (!abandoned) {
    record_completion(query, "browse.completed", report.delivered);
    if (query.counters) saturating_add(query.counters->browse_entries_delivered, report.delivered);
    auto end = shares::encode_browse_end_address_frame(display, address, query.encoding, query.max_payload);
    if (!end) {
      observability::write_event_line("BRELLIX_SHARE_BROWSE_TERMINAL_DEGRADED error={}",
                                      shares::describe(end.error()));
    } else {
      report.end_frame_queued =
          co_await send_final_result_frame(query.results, *sources.registry, query.requester_key, std::move(*end));
    }
  }
  co_return report;
}

// kept alive by: the query task, which owns the query and awaits this step
runtime::Awaitable<ShareQueryReport> run_browse(LocalShareQuery& query, std::string target_name) {
  ShareQueryReport report;
  std::shared_ptr<const registry::SessionSnapshot> target;
  auto found = query.sources.registry->snapshot_session_by_name(registry::name_key(target_name));
  if (found && *found && (*found)->is_open()) {
    target = std::make_shared<const registry::SessionSnapshot>(std::move(**found));
  }
  if (target) {
    report = co_await stream_browse(query, std::move(target));
  } else {
    report = co_await end_offline_browse(query, target_name);
  }
  co_return report;
}

}  // namespace

std::optional<std::uint32_t> wire_ipv4(const registry::PeerAddress& address) {
  const registry::PeerAddress plain = address.canonical();
  if (plain.is_v6()) return std::nullopt;
  const auto& b = plain.bytes;
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

bool both_firewalled(const RequesterFacts& requester, std::uint16_t holder_data_port,
                     const std::optional<std::uint32_t>& holder_address) {
  return known_nonzero(requester.address) && requester.data_port == 0 && holder_data_port == 0 &&
         known_nonzero(holder_address);
}

bool is_session_live(registry::SessionRegistry& registry, const registry::SessionKey& key) {
  auto live = registry::terminal_is_live(registry, key);
  return live && *live;
}

// kept alive by: the caller, which owns the channel end and awaits this call; the query task, which holds the registry and awaits this call
runtime::Awaitable<bool> send_final_result_frame(ResultQueueSender& results, registry::SessionRegistry& registry,
                                                 std::optional<registry::SessionKey> requester_key,
                                                 protocol::SharedBytes frame) {
  bool queued = false;
  auto permit = co_await results.reserve();
  if (permit && (!requester_key || is_session_live(registry, *requester_key))) {
    std::move(*permit).send(std::move(frame));
    queued = true;
  }
  co_return queued;
}

runtime::Awaitable<ShareQueryReport> run_local_share_query(LocalShareQuery query) {
  ShareQueryReport report;
  if (const auto* search = std::get_if<protocol::Search>(&query.request)) {
    std::size_t keyword_bytes = 0;
    std::vector<shares::ShareSearchTerm> terms = search_terms_of(*search, keyword_bytes);
    const bool wants_page = !query.results.is_closed();
    std::optional<TripAnswer> first;
    if (query.first_trip) {
      // As far as the requester's frame read it before it handed the search on.
      TripHere here = std::move(query.first_trip->here);
      query.first_trip.reset();
      first.emplace(co_await pooled_unless_read_here(query, std::move(here), true));
    } else if (keyword_bytes <= kInlineKeywordBytes) {
      TripHere here = first_trip_here(query, terms, registry::name_key(query.requester_name), wants_page);
      first.emplace(co_await pooled_unless_read_here(query, std::move(here), wants_page));
    } else {
      // The keyword work grows with the request's text: the blocking pool
      // does it, as it does the query, so the runtime's workers stay free.
      // The watermark and the first page ride on the same trip.
      auto first_job = [store = query.sources.store, owner = registry::name_key(query.requester_name),
                        terms = std::move(terms), default_results = query.limits.default_results, wants_page] {
        FirstSearchTrip trip = expand_search_terms(terms);
        if (trip.terms && trip.has_word) read_first_page(trip, store, owner, default_results, wants_page);
        return trip;
      };
      first.emplace(co_await runtime::run_blocking(*query.sources.pool, std::move(first_job)));
    }
    if (!*first) {
      observability::write_event_line("BRELLIX_SHARE_SEARCH_WORKER_DEGRADED error={}",
                                      runtime::describe(first->error()));
    } else if ((*first)->terms) {
      if ((*first)->has_word) {
        report = co_await run_search(query, std::move(**first));
      } else {
        report = co_await end_unusable(query);
      }
    }
  } else if (const auto* browse = std::get_if<protocol::Browse>(&query.request)) {
    report = co_await run_browse(query, browse->user);
  } else {
    report = co_await end_unusable(query);
  }
  if (query.closing_end && !report.end_frame_queued) {
    // In place of the end frame the run did not queue; no liveness look
    // here: the reader decides what becomes of it.
    auto permit = co_await query.results.reserve();
    if (permit) {
      std::move(*permit).send(std::move(*query.closing_end));
      report.closing_end_queued = true;
    }
  }
  co_return report;
}

std::optional<std::vector<protocol::SharedBytes>> answer_local_search_now(ShareQueryAsk& ask) {
  const auto* search = std::get_if<protocol::Search>(&ask.request);
  if (!search) return std::nullopt;
  std::size_t keyword_bytes = 0;
  const std::vector<shares::ShareSearchTerm> terms = search_terms_of(*search, keyword_bytes);
  if (keyword_bytes > kInlineKeywordBytes) return std::nullopt;
  TripHere here = first_trip_here(ask, terms, registry::name_key(ask.requester_name), true);
  if (here.answer && *here.answer) {
    const FirstSearchTrip& trip = **here.answer;
    if (trip.terms && trip.has_word && trip.watermark && trip.page && *trip.page) {
      SearchPass pass(ask, *trip.terms);
      const shares::ShareSearchPage& rows = **trip.page;
      PageChunks chunks(ask.chunked_results ? features::kSearchResultsPerChunk : 1);
      std::uint64_t made = 0;
      // A page that leaves no second one to read ends the search, as the
      // task's loop ends it.
      const bool last_page = rows.rows.size() < pass.cap || !rows.next_cursor || *rows.next_cursor == 0;
      if (pass_page_now(pass, chunks, rows, made) && (made >= pass.cap || last_page)) {
        chunks.close();
        std::vector<protocol::SharedBytes> frames = std::move(chunks.ready);
        record_search_completion(ask, made);
        auto end = search_end_frame(ask);
        if (!end) end = ask.closing_end;
        if (end) frames.push_back(std::move(*end));
        return frames;
      }
    }
  }
  ask.first_trip = std::make_shared<SearchFirstTrip>(SearchFirstTrip{std::move(here)});
  return std::nullopt;
}

}  // namespace brellix::features
