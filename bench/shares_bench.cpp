// The share store: writer throughput in rounds (10 sessions adding 10,000
// files each, then leaving), search latency and searches per second over
// 10,000, 100,000 and 1,000,000 shared files with one to three keywords, on
// one thread and on several at once (pooled WAL readers), and one word
// searched over 20,000 and 1,000,000 track names, through the statement and
// through the mirror the share writer keeps (with the heap it takes per row).
//
// The seeded databases stay in the temporary folder
// (brellix-bench-shares-<files>/gen/shares.sqlite) so the same searches can
// be timed in the sqlite3 shell as a floor; BRELLIX_BENCH_PRINT_SQL=1 prints
// each search's statement with its values written in.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scheduler.h"
#include "shares/share_mutations.h"
#include "shares/share_queries.h"
#include "shares/share_search.h"
#include "shares/share_store.h"
#include "shares/share_writer.h"

namespace brellix::shares {
namespace {

namespace fs = std::filesystem;

constexpr int kVocabulary = 1000;
constexpr int kOwners = 100;

fs::path bench_database(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("brellix-bench-shares-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir / "gen");
  return dir / "gen" / "shares.sqlite";
}

// A file name of four words of the vocabulary, chosen by a fixed generator,
// so that one word is in about 0.4% of the names.
std::string file_name(std::uint64_t& seed, std::uint64_t index) {
  std::string name = "music/";
  for (int i = 0; i < 4; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    char word[16];
    std::snprintf(word, sizeof word, "w%04d", static_cast<int>((seed >> 33) % kVocabulary));
    name += word;
    name += i == 3 ? "" : " ";
  }
  return name + " " + std::to_string(index) + ".mp3";
}

ShareSessionIdentity session_identity(int index) {
  ShareSessionIdentity id;
  id.instance.fill(0);
  id.instance[0] = static_cast<std::uint8_t>(index);
  id.instance[1] = static_cast<std::uint8_t>(index >> 8);
  id.generation = 1;
  return id;
}

// One store per size, seeded once per process.
struct SeededStore {
  ShareStore store;
  std::uint64_t watermark = 0;
};

// Seeds a store once per process: `owners` sessions, each sharing
// `entry(owner, i)` for i below `files_each` in a transaction of its own, as
// the writer's rounds would.
template <typename Entry>
SeededStore& seeded_store(const std::string& name, std::uint64_t owners, std::uint64_t files_each, Entry entry) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SeededStore>> stores;
  std::lock_guard lock(mutex);
  auto& slot = stores[name];
  if (slot) return *slot;
  const fs::path path = bench_database(name);
  auto store = open_share_store(path.string(), brellix::protocol::get_share_schema_catalogue());
  if (!store) std::abort();
  {
    auto writer = open_share_writer(*store);
    if (!writer) std::abort();
    for (std::uint64_t owner = 0; owner < owners; ++owner) {
      if (!(*writer)->db().execute_batch("BEGIN")) std::abort();
      auto spool = std::make_shared<std::vector<SpoolEntry>>();
      for (std::uint64_t i = 0; i < files_each; ++i) spool->push_back(entry(owner, i));
      const auto id = session_identity(static_cast<int>(owner));
      auto key = make_owner_key("owner" + std::to_string(owner));
      ShareWriterBody admit = AdmitSpoolRequest{id, key, spool};
      ShareWriterBody write = WriteSpoolRequest{id, key, spool, 0, spool->size()};
      if (!apply_writer_request(**writer, admit, ApplyInputs{}) || !apply_writer_request(**writer, write, ApplyInputs{})) {
        std::abort();
      }
      if (!(*writer)->db().execute_batch("COMMIT")) std::abort();
    }
    (void)(*writer)->db().execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  slot = std::make_unique<SeededStore>(SeededStore{*store, *read_share_watermark(*store)});
  return *slot;
}

SeededStore& seeded(std::uint64_t files) {
  std::uint64_t seed = 42;
  std::uint64_t index = 0;
  return seeded_store(std::to_string(files), kOwners, files / kOwners, [&](std::uint64_t, std::uint64_t i) {
    return SpoolAdd{file_name(seed, index++), Mp3Attributes{128, 44100, 240}, static_cast<std::int64_t>(4'000'000 + i),
                    true, false};
  });
}

const char* const kQueries[] = {"w0123", "w0123 w0456", "w0123 w0456 w0789"};

std::vector<ShareSearchTerm> query_terms(int keywords) {
  auto terms = expand_keyword_terms({{SearchTermKind::FilenameContains, {}, 0, kQueries[keywords - 1]}});
  if (!terms) std::abort();
  return *terms;
}

void print_sql_once(std::uint64_t files, int keywords, std::uint64_t watermark) {
  static std::mutex mutex;
  static std::map<std::pair<std::uint64_t, int>, bool> printed;
  if (std::getenv("BRELLIX_BENCH_PRINT_SQL") == nullptr) return;
  std::lock_guard lock(mutex);
  if (printed[{files, keywords}]) return;
  printed[{files, keywords}] = true;
  auto statement = build_search_statement("searcher", query_terms(keywords), 0, watermark, 100);
  std::string sql = statement->sql;
  for (std::size_t n = statement->parameters.size(); n >= 1; --n) {
    const auto& parameter = statement->parameters[n - 1];
    std::string literal;
    if (const auto* number = std::get_if<std::int64_t>(&parameter)) {
      literal = std::to_string(*number);
    } else if (const auto* text = std::get_if<std::string>(&parameter)) {
      literal = "'" + *text + "'";
    } else {
      literal = "X'";
      for (unsigned char c : std::get<SqlBlob>(parameter).bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", c);
        literal += hex;
      }
      literal += "'";
    }
    const std::string placeholder = "?" + std::to_string(n);
    for (std::size_t at = sql.find(placeholder); at != std::string::npos; at = sql.find(placeholder, at)) {
      sql.replace(at, placeholder.size(), literal);
      at += literal.size();
    }
  }
  std::fprintf(stderr, "-- %llu files, %d keywords\n%s;\n", static_cast<unsigned long long>(files), keywords,
               sql.c_str());
}

// The shape of a busy server's library: users of 200 files each, named like
// C:\share\artist07\album05\track0105 word05 tag05.mp3. "word05" is in 1% of
// the names and first fills a page of 100 after about 10,000 rows; "track0105"
// is in one name of 10,000, spread over the whole store.
constexpr std::uint64_t kFilesPerUser = 200;

std::string track_name(std::uint64_t user, std::uint64_t file) {
  char name[96];
  std::snprintf(name, sizeof name, "C:\\share\\artist%02d\\album%02d\\track%04d word%02d tag%02d.mp3",
                static_cast<int>(user % 100), static_cast<int>(file / 20),
                static_cast<int>((user * kFilesPerUser + file) % 10'000), static_cast<int>(file % 100),
                static_cast<int>(file % 20));
  return name;
}

SeededStore& seeded_tracks(std::uint64_t files) {
  return seeded_store("tracks-" + std::to_string(files), files / kFilesPerUser, kFilesPerUser,
                      [](std::uint64_t user, std::uint64_t file) {
                        return SpoolAdd{track_name(user, file), Mp3Attributes{128, 44100, 240}, 4'000'000, true, false};
                      });
}

// Times one page of up to 100 results, the way a search task asks.
void time_searches(benchmark::State& state, SeededStore& store, const std::vector<ShareSearchTerm>& terms) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto page = search_shares(store.store, "searcher", terms, 0, store.watermark, 100);
    if (!page) {
      state.SkipWithError("search failed");
      break;
    }
    found = page->rows.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["results"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations());
}

// FILENAME CONTAINS "<word>" MAX_RESULTS 100 over 20,000 and 1,000,000 such
// files; the second argument picks the common word or the rare one.
void BM_ShareSearchTracks(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  const char* word = state.range(1) == 0 ? "word05" : "track0105";
  SeededStore& store = seeded_tracks(files);
  auto terms = expand_keyword_terms({{SearchTermKind::FilenameContains, {}, 0, word}});
  if (!terms) std::abort();
  time_searches(state, store, *terms);
}
BENCHMARK(BM_ShareSearchTracks)
    ->ArgsProduct({{20'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One to three keywords over the generated vocabulary.
void BM_ShareSearch(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  const int keywords = static_cast<int>(state.range(1));
  SeededStore& store = seeded(files);
  print_sql_once(files, keywords, store.watermark);
  const auto terms = query_terms(keywords);
  time_searches(state, store, terms);
}
BENCHMARK(BM_ShareSearch)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ShareSearch)
    ->ArgsProduct({{100'000, 1'000'000}, {1}})
    ->ThreadRange(2, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same search while a writer commits rounds of 1,000 new files without
// pause into the same store: WAL readers never wait for a round.
void BM_ShareSearchDuringWrites(benchmark::State& state) {
  SeededStore& store = seeded(100'000);
  const auto terms = query_terms(1);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> rounds{0};
  std::thread writer([&] {
    auto connection = open_share_writer(store.store);
    if (!connection) return;
    std::uint64_t seed = 99;
    std::uint64_t index = 10'000'000;
    const auto id = session_identity(5000);
    auto key = make_owner_key("writer");
    while (!stop.load()) {
      auto spool = std::make_shared<std::vector<SpoolEntry>>();
      for (int i = 0; i < 1000; ++i) {
        spool->push_back(SpoolAdd{file_name(seed, index++), Mp3Attributes{128, 44100, 240}, 1, true, false});
      }
      ShareWriterBody write = WriteSpoolRequest{id, key, spool, 0, spool->size()};
      if (!(*connection)->db().execute_batch("BEGIN")) return;
      if (!apply_writer_request(**connection, write, ApplyInputs{})) return;
      if (!(*connection)->db().execute_batch("COMMIT")) return;
      rounds.fetch_add(1);
    }
  });
  for (auto _ : state) {
    auto page = search_shares(store.store, "searcher", terms, 0, store.watermark, 100);
    if (!page) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  stop.store(true);
  writer.join();
  state.counters["writer_rounds"] = static_cast<double>(rounds.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShareSearchDuringWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same track names shared through the writer task, as a server shares
// them, so that the store's mirror follows every round and answers the page.
struct MirroredTracks {
  brellix::runtime::BlockingPool pool;
  ShareStore store;
  ShareWriterStart start;
  std::optional<ShareWriterHandle> handle;
  std::uint64_t watermark = 0;
  double heap_per_row = 0;

  explicit MirroredTracks(std::uint64_t files)
      : store(*open_share_store(bench_database("mirrored-" + std::to_string(files)).string(),
                                brellix::protocol::get_share_schema_catalogue())),
        start(store) {
    auto [sender, receiver] = brellix::runtime::make_unbounded_queue<ShareWriterRequest>();
    auto started = start_share_writer(pool, start, std::move(receiver), sender);
    if (!started) std::abort();
    handle = std::move(*started);
    const std::size_t heap_before = mallinfo2().uordblks;
    std::vector<brellix::runtime::OneshotReceiver<ShareWriterReply>> replies;
    auto send = [&](ShareWriterBody body) {
      auto [reply, receiver_end] = brellix::runtime::make_oneshot<ShareWriterReply>();
      (void)sender.send(ShareWriterRequest{std::move(reply), std::move(body)});
      replies.push_back(std::move(receiver_end));
    };
    const std::uint64_t users = files / kFilesPerUser;
    std::vector<SpoolEntries> spools;
    for (std::uint64_t user = 0; user < users; ++user) {
      auto spool = std::make_shared<std::vector<SpoolEntry>>();
      for (std::uint64_t file = 0; file < kFilesPerUser; ++file) {
        spool->push_back(SpoolAdd{track_name(user, file), Mp3Attributes{128, 44100, 240}, 4'000'000, true, false});
      }
      const auto id = session_identity(static_cast<int>(user));
      {
        std::lock_guard lock(start.registrations->mutex);
        start.registrations->entries[id.instance] = {id.generation, true};
      }
      auto key = make_owner_key("owner" + std::to_string(user));
      send(AdmitSpoolRequest{id, key, spool});
      send(WriteSpoolRequest{id, key, spool, 0, spool->size()});
      spools.push_back(std::move(spool));
    }
    for (auto& reply : replies) {
      auto answer = reply.blocking_receive();
      if (!answer || answer->kind != ShareWriterReply::Kind::Applied) std::abort();
    }
    spools.clear();
    const std::size_t heap_after = mallinfo2().uordblks;
    heap_per_row = static_cast<double>(heap_after - std::min(heap_after, heap_before)) / static_cast<double>(files);
    auto mirrored = mirrored_share_watermark(store);
    if (!mirrored) std::abort();
    watermark = *mirrored;
  }
  ~MirroredTracks() {
    (void)stop_share_writer(std::move(*handle));
    close_share_store(store);
    fs::remove_all(fs::path(store.database_path()).parent_path().parent_path());
  }
};

// FILENAME CONTAINS "<word>" MAX_RESULTS 100 through the mirror, over the
// same files as BM_ShareSearchTracks; `heap_per_row` is the heap the shared
// rows took while they were written (the mirror, with SQLite's own caches).
void BM_ShareSearchTracksMirrored(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  const char* word = state.range(1) == 0 ? "word05" : "track0105";
  static std::map<std::uint64_t, std::unique_ptr<MirroredTracks>> stores;
  auto& slot = stores[files];
  if (!slot) slot = std::make_unique<MirroredTracks>(files);
  auto terms = expand_keyword_terms({{SearchTermKind::FilenameContains, {}, 0, word}});
  if (!terms) std::abort();
  // search_shares reads the mirror first; it must answer this search.
  if (!read_mirrored_page(slot->store, "searcher", *terms, 0, slot->watermark, 100, false)) {
    state.SkipWithError("the mirror did not answer");
    return;
  }
  SeededStore seeded{slot->store, slot->watermark};
  time_searches(state, seeded, *terms);
  state.counters["heap_per_row"] = slot->heap_per_row;
}
BENCHMARK(BM_ShareSearchTracksMirrored)
    ->ArgsProduct({{20'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A running writer over a new store, with ten registered sessions and their
// spools of 10,000 files each.
struct WriterRun {
  static constexpr int kSessions = 10;
  static constexpr std::size_t kFiles = 10'000;
  static constexpr std::size_t kSlice = 500;

  WriterRun(brellix::runtime::BlockingPool& pool, const std::string& name)
      : path(bench_database(name)),
        store(*open_share_store(path.string(), brellix::protocol::get_share_schema_catalogue())),
        start(store) {
    auto [request_sender, receiver] = brellix::runtime::make_unbounded_queue<ShareWriterRequest>();
    sender = request_sender;
    auto started = start_share_writer(pool, start, std::move(receiver), request_sender);
    if (!started) std::abort();
    handle = std::move(*started);
    std::uint64_t seed = 7;
    std::uint64_t index = 0;
    for (int s = 0; s < kSessions; ++s) {
      auto spool = std::make_shared<std::vector<SpoolEntry>>();
      for (std::size_t i = 0; i < kFiles; ++i) {
        spool->push_back(SpoolAdd{file_name(seed, index++), Mp3Attributes{128, 44100, 240}, 1000, true, false});
      }
      spools.push_back(spool);
      std::lock_guard lock(start.registrations->mutex);
      start.registrations->entries[session_identity(s).instance] = {1, true};
    }
  }
  ~WriterRun() {
    (void)stop_share_writer(std::move(*handle));
    close_share_store(store);
    fs::remove_all(path.parent_path().parent_path());
  }

  static OwnerKey owner(int session) { return make_owner_key("owner" + std::to_string(session)); }

  void send(ShareWriterBody body) {
    auto [reply, receiver_end] = brellix::runtime::make_oneshot<ShareWriterReply>();
    (void)sender->send(ShareWriterRequest{std::move(reply), std::move(body)});
    replies.push_back(std::move(receiver_end));
  }
  // Every spool admitted in one request and written in slices of 500 entries.
  void send_spools() {
    for (int s = 0; s < kSessions; ++s) {
      send(AdmitSpoolRequest{session_identity(s), owner(s), spools[s]});
      for (std::size_t begin = 0; begin < kFiles; begin += kSlice) {
        send(WriteSpoolRequest{session_identity(s), owner(s), spools[s], begin, begin + kSlice});
      }
    }
  }
  void send_removals() {
    for (int s = 0; s < kSessions; ++s) send(RemoveSessionRequest{session_identity(s), owner(s)});
  }
  // True when every request sent so far was applied.
  bool all_applied() {
    bool applied = true;
    for (auto& reply : replies) {
      auto answer = reply.blocking_receive();
      applied = applied && answer && answer->kind == ShareWriterReply::Kind::Applied;
    }
    replies.clear();
    return applied;
  }
  std::uint64_t visible() {
    auto page = search_shares(store, "searcher", {}, 0, *read_share_watermark(store), 1'000'000);
    return page ? page->rows.size() : 0;
  }

  fs::path path;
  ShareStore store;
  ShareWriterStart start;
  std::optional<brellix::runtime::UnboundedSender<ShareWriterRequest>> sender;
  std::optional<ShareWriterHandle> handle;
  std::vector<SpoolEntries> spools;
  std::vector<brellix::runtime::OneshotReceiver<ShareWriterReply>> replies;
};

// The writer's rounds: ten sessions add 10,000 files each.
void BM_ShareWriterThroughput(benchmark::State& state) {
  brellix::runtime::BlockingPool pool;
  int run = 0;
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = std::make_unique<WriterRun>(pool, "writer-" + std::to_string(run++));
    state.ResumeTiming();
    writer->send_spools();
    failed = failed || !writer->all_applied();
    state.PauseTiming();
    writer.reset();
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("writer failed");
  state.SetItemsProcessed(state.iterations() * WriterRun::kSessions * static_cast<std::int64_t>(WriterRun::kFiles));
}
BENCHMARK(BM_ShareWriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The writer's removals: the same ten sessions leave, one removal request
// each, deleting their 100,000 rows.
void BM_ShareWriterRemoval(benchmark::State& state) {
  brellix::runtime::BlockingPool pool;
  int run = 0;
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = std::make_unique<WriterRun>(pool, "removal-" + std::to_string(run++));
    writer->send_spools();
    failed = failed || !writer->all_applied();
    state.ResumeTiming();
    writer->send_removals();
    failed = failed || !writer->all_applied();
    state.PauseTiming();
    failed = failed || writer->visible() != 0;
    writer.reset();
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("writer failed");
  state.SetItemsProcessed(state.iterations() * WriterRun::kSessions * static_cast<std::int64_t>(WriterRun::kFiles));
}
BENCHMARK(BM_ShareWriterRemoval)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace brellix::shares
