// The command-line import of a Tolvane folder, as `import-tolvane --apply`
// runs it, with Argon2id apart: reading the folder from disk, the readers,
// a fresh data root locked, opened and planned against, then the pre-import backup,
// the staged copy with every user and ban, and the swap. The passwords are
// prepared ahead with a fixed hash; the hashing itself is timed on one
// thread per password and on the import's own worker threads.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bootstrap/data_root.h"
#include "import/tolvane_folder.h"
#include "import/tolvane_import.h"
#include "import/tolvane_selection.h"
#include "persistence/accounts/passwords.h"
#include "persistence/migrations.h"
#include "testkit/tolvane_folder.h"

namespace brellix {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBans = 10'000;

fs::path fresh_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("brellix-bench-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A folder of `users` accounts and 10,000 bans, with the smallest config
// and servers files.
void write_folder(const fs::path& folder, std::int64_t users) {
  std::vector<testing::TolvaneUserFixture> accounts;
  accounts.reserve(static_cast<std::size_t>(users));
  for (std::int64_t i = 0; i < users; ++i) {
    accounts.push_back({.name = "user" + std::to_string(i), .level = 1 + static_cast<int>(i % 3), .points = i});
  }
  std::string bans;
  for (std::int64_t i = 0; i < kBans; ++i) {
    bans += "ban" + std::to_string(i) + " 10.1." + std::to_string(i % 256) + ".1 op 1600000000 0 \"a reason\"\r\n";
  }
  testing::TolvaneFolderBuilder()
      .file("users", testing::tolvane_users_file(accounts))
      .file("bans", bans)
      .lines("config", {"[Server]", "ReportHost=tolvane.example"})
      .write(folder);
}

// What the command reads: the folder's files, then the selected source.
std::expected<import::SelectedSource, import::ImportIssue> read_source(const fs::path& folder) {
  auto handle = import::FolderHandle::open(folder.string());
  if (!handle) return std::unexpected(handle.error());
  auto listing = handle->list();
  if (!listing) return std::unexpected(listing.error());
  const std::set<std::uint8_t> targets{import::kTargetSettings, import::kTargetUsers, import::kTargetLinks,
                                       import::kTargetBans};
  auto files = import::read_selected_import_files(*handle, *listing, targets, std::nullopt);
  if (!files) return std::unexpected(files.error());
  return import::read_selected_source(*files, targets, std::nullopt, 1'700'000'000);
}

void BM_TolvaneCommandImport(benchmark::State& state) {
  const auto dir = fresh_dir("tolvane-command");
  const auto folder = dir / "tolvane";
  write_folder(folder, state.range(0));
  // The passwords of every user, prepared once from a first plan.
  import::PreparedPasswords passwords;
  {
    auto source = read_source(folder);
    auto database = persistence::open_and_migrate_main_database(dir / "main.sqlite");
    if (!source || !database) {
      state.SkipWithError("setup failed");
      return;
    }
    auto plan = import::plan_import_against_target(*source, *database);
    if (!plan || plan->users->accepted.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("setup failed");
      return;
    }
    for (const auto position : plan->users->accepted) {
      const auto& record = source->users->records[position];
      passwords.emplace(record.line, import::PreparedPassword(*record.credential, "$argon2id$v=19$fixed"));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = dir / "root";
    fs::remove_all(root);
    fs::create_directories(root);
    state.ResumeTiming();
    auto source = read_source(folder);
    auto held = bootstrap::acquire_data_root_lock(root);
    auto database = source && held ? import::open_import_target(root)
                           : std::expected<persistence::MainDatabase, import::ImportError>(std::unexpect);
    auto plan = database ? import::plan_import_against_target(*source, *database)
                         : std::expected<import::ImportPlan, import::ImportIssue>(std::unexpect);
    auto written = plan ? import::write_full_import(*source, *plan, passwords, *database, root)
                        : std::expected<import::FullImportResult, import::ImportIssue>(std::unexpect);
    if (!written || written->imported_users != passwords.size() ||
        written->imported_bans != static_cast<std::uint64_t>(kBans)) {
      const auto issue = !source ? source.error() : !held ? import::ImportIssue{}
                         : !database ? import::ImportIssue::wrap(database.error())
                                          : !plan ? plan.error() : !written ? written.error() : import::ImportIssue{};
      state.SkipWithError(("import failed: " + import::import_issue_json_text(issue)).c_str());
      break;
    }
  }
  state.counters["users"] = static_cast<double>(state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_TolvaneCommandImport)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One imported credential through Argon2id on the calling thread.
void BM_TolvaneImportHashOneThread(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = persistence::hash_password("abcdefghijklmnop");
    if (!hash) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TolvaneImportHashOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace brellix
