// The Tolvane import: the users and bans readers over large files, the
// inventory walk of a folder of many small files, the plan of a large users
// file against a target with as many accounts, and the selected writer
// with its passwords already hashed (hashing is Argon2id's cost, apart).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>

#include <array>

#include "bench_fixture.h"
#include "import/tolvane_bans.h"
#include "import/tolvane_config_import.h"
#include "import/tolvane_request.h"
#include "import/tolvane_import.h"
#include "import/tolvane_inventory.h"
#include "import/tolvane_selection.h"
#include "import/tolvane_users.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {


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
  const testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
  const std::string content(4096, 'x');
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    std::ofstream(dir / ("file" + std::to_string(i)), std::ios::binary) << content;
  }
  for (auto _ : state) {
    auto inventory = import::walk_inventory(dir.string());
    benchmark::DoNotOptimize(inventory);
  }
}
BENCHMARK(BM_TolvaneInventory)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A target with `count` registered accounts, written directly.
std::optional<persistence::MainDatabase> target_with_accounts(const std::filesystem::path& dir, std::int64_t count) {
  auto database = bench::open_bench_database(dir, "nap.example");
  auto connection = persistence::open_main_database(database);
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
  return database;
}

void BM_TolvanePlanUsers(benchmark::State& state) {
  const testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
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
  std::optional<testing::TempDir> temp_dir;
  for (auto _ : state) {
    state.PauseTiming();
    temp_dir.reset();
    temp_dir.emplace();
    auto database = target_with_accounts(temp_dir->path(), 0);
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

namespace {

// A configuration holding every key the mapping knows, each with a value it
// takes over (an empty LoginPass: no hashing in the figure).
std::string full_config() {
  std::vector<std::string> lines{
      "[Server]", "Ports=8888 7777", "ReportHost=nap.example", "SocketsInterface=", "TimeoutLogin=30000",
      "RegisteredOnly=0", "Language=japanese", "MaxConnections=500", "MaxAccept=10", "ReconnectDelay=1",
      "LoginPass=", "Stats=60000", "MaxHotList=100", "MaxIgnoreList=100", "MaxClones=3", "MaxSearchesPM=5",
      "DefSearchResults=100", "MaxSearchResults=100", "MaxRemoteSearchResults=100", "DisableRemoteSearch=0",
      "MaxBrowseResults=500", "MaxRemoteBrowseResults=100", "NetworkHub=0", "SyncRegistered=1", "SyncBans=1",
      "NoregistLeech=0", "NoSaveLeech=0", "VersionCheck=1", "[Console]", "User=Operator", "Speed=5",
      "UserMode=18", "[Log]", "Login=1", "Search=1", "Transfers=1", "[Servers]", "AcceptRemoteUserRegistrations=1",
      "[Share]", "Allow=1", "MaxShare=1000", "ServerFilesLimit=100000", "MinShare=1", "MinShareDelay=120000",
      "MinShareSize=1", "SearchDomShare=10", "SearchSearchBlockShare=10", "Local2GlobalLevel=0", "EnableRating=1",
      "AllBlock_NotJoinChannel=0", "AllBlock_ExceptForceChannel=0", "AutoBanByFilename=1",
      "AutoBanByFilenameText=mp3|wav", "RatingMod=0", "[Channels]", "AllowCreate=1", "MaxChannels=5",
      "MaxChannelsTotal=200", "MaxChatMessage=1024", "ShowOperators=1", "PreventShouting=1", "FloodRepeat=5",
      "FloodSame=4", "FloodEnabled=1", "ForceEnter=1", "ForceEnterChannel=lobby", "ForceEnterFuriwake=1",
      "IRCStyle=1", "TimeStamp=1", "ChannelsFuriwakeText=kw", "rtf_enable=0", "SaveChannelLog=1",
      "ForceEnterChannel2=help", "NoLeechSecret=1"};
  for (int i = 0; i < 5; ++i) lines.push_back("ForceEnter_" + std::to_string(i) + "=1");
  for (int i = 0; i < 5; ++i) lines.push_back("ForceEnter2_" + std::to_string(i) + (i == 1 ? "=1" : "=0"));
  for (const auto* line : {"[Levels]", "Leech=L", "User=U", "Moderator=M", "Admin=A", "Elite=E", "Console=C",
                           "[Blocked]", "Floodster=1", "CustomMessage=go away", "UseCustomMessage=1"}) {
    lines.emplace_back(line);
  }
  for (int i = 0; i < 32; ++i) lines.push_back("CustomClient" + std::to_string(i) + "=client" + std::to_string(i));
  for (const auto* line :
       {"[Announcements]", "Enabled=0", "User=Announcer", "[NewReport]", "Enabled=1", "Port=1228", "HideHub=1",
        "Attest_Enable=1", "Attest_Cnt=3", "Attest_Upload=0", "Attest_Day=7", "Attest_Write=1", "[Other]",
        "LoginIMUser=Greeter", "RestrictSearchResultPerUser=1", "MaxSearchResultPerUser=50", "DengonEnabled=1",
        "KankinEnabled=1", "[Other2]", "EnableRedirect=0", "RedirectPort=8875", "BlockIdNameEnabled=1",
        "KankinEnabled=1", "RedirectedServer=a.example:8888", "RedirectedServerCheckList=1", "[Other5]",
        "EnableRating=1", "RatingThreshold=1", "RatingDefault=10", "RatingSearch=1", "RatingDown=1", "RatingUp=1",
        "BlockIdNameEnabled=1", "RatingMod=0", "BlockIdName=spam", "[Other6]", "BlockPassword=aa bb",
        "BlockPasswordLengthEnable=1", "BlockPasswordLength=6", "[Other7]", "CryptID_Enable=0", "CryptID_Key=k"}) {
    lines.emplace_back(line);
  }
  std::string bytes;
  for (const auto& line : lines) bytes += line + "\r\n";
  return bytes;
}

void BM_TolvaneConfigMapping(benchmark::State& state) {
  const auto document = import::read_tolvane_config(full_config());
  if (!document) {
    state.SkipWithError("config unreadable");
    return;
  }
  std::uint64_t keys = 0;
  for (auto _ : state) {
    auto mapped = import::map_tolvane_config(*document, {});
    if (!mapped) {
      state.SkipWithError(import::describe(import::config_key_error(mapped.error())).c_str());
      return;
    }
    keys = mapped->imported_key_count;
    benchmark::DoNotOptimize(mapped);
  }
  state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_TolvaneConfigMapping)->Unit(benchmark::kMicrosecond);

// A restart request that carries a users file of `range(0)` MiB, written to
// its file and taken back as the next start does; peak RSS reported
// against the file's size.
void BM_TolvaneRequestRoundTrip(benchmark::State& state) {
  const std::array<std::uint8_t, 32> key{9};
  const auto cipher = persistence::new_aes256_gcm_cipher(key);
  const testing::TempDir temp_root;
  const auto& root = temp_root.path();
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    {
      import::RestartRequest request;
      std::string users = "# version 3\r\n";
      users.reserve(size + 128);
      while (users.size() < size) users += "user abcdefghijklmnop 1 12 34 10.0.0.1 1700000000 0 100 0 0 0\r\n";
      request.targets = {import::kTargetUsers};
      request.files.emplace("users", std::move(users));
      request.actor = "bench";
      if (!import::write_staged_import_request(root, request, *cipher)) state.SkipWithError("write failed");
    }
    struct rusage written {};
    ::getrusage(RUSAGE_SELF, &written);
    state.counters["write_peak_rss_mib"] = static_cast<double>(written.ru_maxrss) / 1024.0;
    auto taken = import::take_restart_request(root);
    if (!taken || !*taken) {
      state.SkipWithError("take failed");
      break;
    }
    auto decoded = import::decode_restart_request((*taken)->file.get(), *cipher);
    if (!decoded || decoded->files.at("users").size() < size) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["snapshot_mib"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TolvaneRequestRoundTrip)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brellix
