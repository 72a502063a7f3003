// Cost of the main database's per-operation connection (open with verified
// pragmas) and of migrating a new file to the current schema.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace {


void BM_OpenMainDatabase(benchmark::State& state) {
  const brellix::testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
  auto database = brellix::persistence::open_and_migrate_main_database(dir / "main.sqlite");
  if (!database) {
    state.SkipWithError("migration failed");
    return;
  }
  for (auto _ : state) {
    auto connection = brellix::persistence::open_main_database(*database);
    benchmark::DoNotOptimize(connection);
  }
}
BENCHMARK(BM_OpenMainDatabase);

// The start-up path of an already current file: open, history check and the
// final structure check.
void BM_OpenAndVerifyCurrentDatabase(benchmark::State& state) {
  const brellix::testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
  if (!brellix::persistence::open_and_migrate_main_database(dir / "main.sqlite")) {
    state.SkipWithError("migration failed");
    return;
  }
  for (auto _ : state) {
    auto database = brellix::persistence::open_and_migrate_main_database(dir / "main.sqlite");
    benchmark::DoNotOptimize(database);
  }
}
BENCHMARK(BM_OpenAndVerifyCurrentDatabase)->Unit(benchmark::kMillisecond);

void BM_MigrateNewFileTo65(benchmark::State& state) {
  const brellix::testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
  int round = 0;
  for (auto _ : state) {
    const auto path = dir / ("main-" + std::to_string(round++) + ".sqlite");
    auto connection = brellix::persistence::open_main_database_file(path);
    if (!connection || !brellix::persistence::run_main_migrations(*connection)) {
      state.SkipWithError("migration failed");
      break;
    }
  }
}
BENCHMARK(BM_MigrateNewFileTo65)->Unit(benchmark::kMillisecond);

}  // namespace
