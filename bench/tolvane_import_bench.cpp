// The Tolvane import: the users and bans readers over large files, the
// inventory walk of a folder of many small files, the plan of a large users
// file against a target with as many accounts, and the selected writer
// with its passwords already hashed (hashing is Argon2id's cost, apart).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "import/tolvane_bans.h"
#include "import/tolvane_import.h"
#include "import/tolvane_inventory.h"
#include "import/tolvane_selection.h"
#include "import/tolvane_users.h"
#include "persistence/migrations.h"
#include "settings/store/snapshot_load.h"

namespace {

using namespace brellix;

std::filesystem::path bench_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("brellix-bench-") + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string users_file(std::int64_t count) {
  std::string bytes = "# version 3\r\n";
  for (std::int64_t i = 0; i < count; ++i) {
    bytes += "user" + std::to_string(i) + " abcdefghijklmnop 1 12 34 10.0.0.1 1700000000 0 100 0 0 0\r\n";
  }
  return bytes;
}

void BM_TolvaneUsersReader(benchmark::State& state) {
  const auto bytes = users_file(state.range(0));
  for (auto _ : state) {
    auto read = import::read_users_file(bytes);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TolvaneUsersReader)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_TolvaneBansReader(benchmark::State& state) {
  std::string bytes;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    bytes += "user" + std::to_string(i) + " 10.0." + std::to_string(i % 256) + ".1 op 1600000000 0 \"a reason\" 1600000000 x 0\r\n";
  }
  for (auto _ : state) {
    auto read = import::read_bans_file(bytes, 1'700'000'000);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TolvaneBansReader)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_TolvaneInventory(benchmark::State& state) {
  const auto dir = bench_dir("tolvane-inventory");
  const std::string content(4096, 'x');
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    std::ofstream(dir / ("file" + std::to_string(i)), std::ios::binary) << content;
  }
  for (auto _ : state) {
    auto inventory = import::walk_inventory(dir.string());
    benchmark::DoNotOptimize(inventory);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TolvaneInventory)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A target with `count` registered accounts, written directly.
std::optional<persistence::MainDatabase> target_with_accounts(const std::filesystem::path& dir, std::int64_t count) {
  auto database = persistence::open_and_migrate_main_database(dir / "main.sqlite");
  if (!database || !settings::load_or_bootstrap_settings_snapshot(*database, "nap.example")) return std::nullopt;
  auto connection = persistence::open_main_database(*database);
  if (!connection || !connection->execute_batch("BEGIN")) return std::nullopt;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto name = "user" + std::to_string(i);
    const auto sql =
        "INSERT INTO users (id, username, username_key, username_key_version, password_hash, password_kind, level, "
        "enabled, created_at, updated_at, created_by) VALUES (randomblob(16), '" + name + "', '" + name +
        "', 1, 'x', 'normal', 1, 1, 0, 0, 'bench');"
        "INSERT INTO registration_presence (user_id, present) SELECT id, 1 FROM users WHERE username_key = '" + name + "'";
    if (!connection->execute_batch(sql)) return std::nullopt;
  }
  if (!connection->execute_batch("COMMIT")) return std::nullopt;
  return std::move(*database);
}

void BM_TolvanePlanUsers(benchmark::State& state) {
  const auto dir = bench_dir("tolvane-plan");
  auto database = target_with_accounts(dir, state.range(0));
  const import::FolderSnapshot files{{"users", users_file(state.range(0))}};
  auto source = import::read_selected_source(files, {import::kTargetUsers}, std::nullopt, 0);
  if (!database || !source) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto plan = import::plan_import_against_target(*source, *database);
    if (!plan) state.SkipWithError("plan failed");
    benchmark::DoNotOptimize(plan);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TolvanePlanUsers)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The selected writer of `range(0)` new users with 10,000 bans, passwords
// prepared ahead (a fixed hash: Argon2id is measured apart).
void BM_TolvaneWriteSelected(benchmark::State& state) {
  std::string bans;
  for (int i = 0; i < 10'000; ++i) bans += "ban" + std::to_string(i) + " * op 1600000000 r\r\n";
  const import::FolderSnapshot files{{"users", users_file(state.range(0))}, {"bans", bans}};
  auto source = import::read_selected_source(files, {import::kTargetUsers, import::kTargetBans}, std::nullopt, 0);
  if (!source) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = bench_dir("tolvane-write");
    auto database = target_with_accounts(dir, 0);
    auto plan = database ? import::plan_import_against_target(*source, *database)
                         : std::expected<import::ImportPlan, import::ImportIssue>(std::unexpect);
    import::PreparedPasswords passwords;
    if (plan) {
      for (const auto position : plan->users->accepted) {
        const auto& record = source->users->records[position];
        passwords.emplace(record.line, import::PreparedPassword(*record.credential, "$argon2id$v=19$fixed"));
      }
    }
    state.ResumeTiming();
    if (!plan || !import::run_selected_import_transaction(*database, *source, *plan, passwords, "{}", "bench")) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
BENCHMARK(BM_TolvaneWriteSelected)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// Argon2id over the accepted users, on up to four threads.
void BM_TolvanePreparePasswords(benchmark::State& state) {
  const brellix::import::FolderSnapshot files{{"users", users_file(state.range(0))}};
  auto source = brellix::import::read_selected_source(files, {brellix::import::kTargetUsers}, std::nullopt, 0);
  if (!source) {
    state.SkipWithError("setup failed");
    return;
  }
  brellix::import::ImportPlan plan;
  plan.users = brellix::import::UsersPlan{};
  for (std::size_t i = 0; i < source->users->records.size(); ++i) plan.users->accepted.push_back(i);
  for (auto _ : state) {
    auto prepared = brellix::import::prepare_imported_passwords(*source, plan, {});
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_TolvanePreparePasswords)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
