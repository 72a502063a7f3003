// The management pages: one page of the online-user list over 1,000, 10,000
// and 60,000 terminals (a third of the users logged in twice), in the
// default order, sorted by address with a filter and by every other sort
// word, from 1 and 8 threads, with the share counts read from a share
// store;
// issuing and checking a cursor with 4,096 live cursors; reading a 500-name
// action document; and a 500-name disconnect batch through the route.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/access/auth.h"
#include "admin/documents/reader.h"
#include "admin/management/list_views.h"
#include "admin/management/management_routes.h"
#include "admin/users/online_actions.h"
#include "admin/users/online_page.h"
#include "features/command/command_runtime.h"
#include "features/search/holder_resolution.h"
#include "persistence/migrations.h"
#include "protocol/share_schema.h"
#include "registry/login_auth.h"
#include "registry/secret_bytes.h"
#include "registry/share_index.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "settings/store/settings_control.h"
#include "shares/share_connection.h"
#include "shares/share_identity.h"
#include "shares/share_store.h"
#include "support/text_codec.h"

namespace brellix {
namespace {

using admin::ListRequest;

// A service's registry and runtime over a scratch database, with terminals
// logged in; terminal i belongs to user (i / 3 * 2 + (i % 3 == 2 ? 1 : i % 3)),
// so every third terminal is a second login. The registry's share index is
// the server's own over a share store in which every terminal shares a few
// files.
struct Online {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brellix-management-bench-" + support::uuid_v4_text().value_or("x"));
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  std::shared_ptr<registry::UserEgress> egress =
      registry::UserEgress::create(registry, registry::RemoteUserTable::create(), 8192);
  std::shared_ptr<settings::OpenNapSettingsControl> settings =
      std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
  std::shared_ptr<const persistence::MainDatabase> database;
  std::shared_ptr<const features::ManagementBackend> backend;
  std::vector<registry::OutboundReceiver> outbound;
  std::vector<runtime::SoleWatchReceiver<bool>> closes;
  std::optional<shares::ShareStore> share_store;
  std::vector<registry::SessionKey> keys;

  explicit Online(int terminals) {
    std::filesystem::create_directories(dir / "shares");
    auto store = shares::open_share_store((dir / "shares" / "shares.sqlite").string(),
                                          protocol::get_share_schema_catalogue());
    if (store) {
      share_store = *store;
      registry = registry::SessionRegistry::create({.share_index = std::make_shared<registry::ShareIndex>(*share_store)});
      egress = registry::UserEgress::create(registry, registry::RemoteUserTable::create(), 8192);
    }
    auto opened = persistence::open_and_migrate_main_database(dir / "main.sqlite");
    if (opened) database = std::make_shared<const persistence::MainDatabase>(std::move(*opened));
    auto auth = registry::LoginAuth::create({nullptr, &scheduler.blocking_pool(), 4, 4});
    auto command_runtime = features::with_listener_delivery(features::CommandRuntimeBuilder()
                                                               .server_name("srv")
                                                               .settings(settings)
                                                               .accounts(auth ? *auth : nullptr, database)
                                                               .locale(settings::ProtocolLocale::En)
                                                               .build(),
                                                           egress);
    backend = std::make_shared<const features::ManagementBackend>(
        features::ManagementBackendParts{command_runtime, {}, scheduler.executor()});
    log_in(features::read_console_name(command_runtime), registry::kLevelConsole, 0);
    for (int i = 0; i < terminals; ++i) {
      const int user = i / 3 * 2 + (i % 3 == 2 ? 1 : i % 3);
      log_in("user" + std::to_string(user), registry::kLevelUser, static_cast<std::uint8_t>(user % 250 + 1));
    }
    if (share_store) count_shares();
  }
  ~Online() {
    outbound.clear();
    if (share_store) shares::close_share_store(*share_store);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void log_in(const std::string& nick, registry::UserLevel level, std::uint8_t octet) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.client_info = "bench 1.0";
    auto key = registry->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
    if (!key) return;
    auto [egress_handle, receiver, close, close_receiver] = registry::make_terminal_egress(1ull << 20);
    registry::AdmissionOptions options{registry::make_secret("pw"), registry::PeerAddress::v4(10, 0, 1, octet),
                                       std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
    if (registry->commit_session(*key, std::move(login), std::move(egress_handle), std::move(options))) {
      keys.push_back(*key);
    }
    outbound.push_back(std::move(receiver));
    closes.push_back(std::move(close_receiver));
  }

  // Every terminal's share count row, as the share writer keeps it.
  void count_shares() {
    auto writer = shares::open_share_writer(*share_store);
    if (!writer) return;
    (void)(*writer)->db().execute_batch("BEGIN");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto identity = features::share_identity_of(keys[i]);
      const auto generation = shares::generation_bytes(identity.generation);
      auto insert = (*writer)->statement(
          "INSERT INTO share_counts (session_instance, session_generation, files, bytes, updated_at_ms) "
          "VALUES (?1, ?2, ?3, ?4, 0)");
      if (!insert) break;
      const auto files = static_cast<std::int64_t>(i % 97);
      if (!shares::bind_all(**insert, shares::blob_of(identity.instance), shares::blob_of(generation), files,
                            files * 4'000'000)) {
        break;
      }
      (void)(*insert)->step();
    }
    (void)(*writer)->db().execute_batch("COMMIT");
  }
};

// Arguments: terminals; the order: 0 the default order, 1 sorted by address
// with the filter "user1*", 2 to 7 sorted by name, level, speed, shared,
// server and software without filter. Reports the median and the 99th
// percentile of one page's time.
void BM_OnlineUserPage(benchmark::State& state) {
  static constexpr const char* kSortWords[] = {"name", "level", "speed", "shared", "server", "software"};
  static std::unique_ptr<Online> online;
  if (state.thread_index() == 0) {
    online.reset();
    online = std::make_unique<Online>(static_cast<int>(state.range(0)));
  }
  ListRequest request;
  if (state.range(1) == 1) {
    request.sort = "ip";
    request.filter = "user1*";
  } else if (state.range(1) >= 2) {
    request.sort = kSortWords[state.range(1) - 2];
  }
  std::size_t rows = 0;
  std::uint64_t total = 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto page = admin::list_online_users(*online->backend, request);
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (!page) {
      state.SkipWithError("the page failed");
      break;
    }
    rows = page->rows.size();
    total = page->total;
    benchmark::DoNotOptimize(page);
  }
  std::ranges::sort(latencies);
  const auto at = [&](double fraction) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(latencies.size())))];
  };
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["matching"] = static_cast<double>(total);
  state.counters["p50_ms"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnlineUserPage)
    ->ArgsProduct({{1000, 10000, 60000}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->Threads(1)
    ->Threads(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One cursor issued and checked per iteration with 4,096 live cursors (each
// issue pushes the oldest out).
void BM_CursorIssueAndCheck(benchmark::State& state) {
  using namespace admin;
  CursorStore store;
  const CursorKey key = *new_cursor_key();
  const auto now = std::chrono::steady_clock::now();
  auto entry = [] { return CursorEntry{"7:0:0", "user500", ListView::Online, 200, std::nullopt, std::nullopt, false}; };
  for (std::size_t i = 0; i < kLiveCursorBound; ++i) (void)issue_cursor(store, key, entry(), now);
  for (auto _ : state) {
    auto cursor = issue_cursor(store, key, entry(), now);
    ListQuery query;
    query.cursor = *cursor;
    auto checked = validate_list_query(query, ListView::Online, store, key, now);
    if (!checked) {
      state.SkipWithError("the cursor was refused");
      break;
    }
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CursorIssueAndCheck);

std::string action_document(const std::string& action, int names) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < names; ++i) list.push_back("user" + std::to_string(i));
  return nlohmann::json{{"action", action}, {"names", list}}.dump();
}

// The shape of the online-actions body: a word, a list of 500 names and two
// optional fields.
constexpr std::array<std::string_view, 2> kBenchActionWords{"disconnect", "nuke"};
constexpr std::array<admin::documents::FieldSpec, 4> kBenchActionFields{{
    {"action", admin::documents::FieldKind::Word, admin::documents::Presence::Required, kBenchActionWords},
    {"names", admin::documents::FieldKind::TextList, admin::documents::Presence::Required},
    {"level", admin::documents::FieldKind::U8, admin::documents::Presence::DefaultedOrNull},
    {"reason", admin::documents::FieldKind::Text, admin::documents::Presence::DefaultedOrNull},
}};
constexpr admin::documents::DocumentSpec kBenchActionDocument{"OnlineUserActionDocument", kBenchActionFields};

// The body reader on an action document of 500 names.
void BM_ActionDocumentReader(benchmark::State& state) {
  const std::string body = action_document("disconnect", 500);
  admin::http::Headers headers;
  headers.add("content-type", "application/json");
  for (auto _ : state) {
    auto read = admin::documents::read_json_document(headers, body, kBenchActionDocument);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ActionDocumentReader);

// One batch disconnecting 500 online users, through the route, as the
// operator console; each iteration logs the 500 in again first (not timed).
void BM_DisconnectBatch500(benchmark::State& state) {
  Online online(0);
  auto management = admin::new_management_state(online.backend, {}, online.scheduler.blocking_pool(),
                                                             online.scheduler.clock());
  const auto router = admin::management_routes(std::move(*management));
  const std::string body = action_document("disconnect", 500);
  std::size_t ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 500; ++i) online.log_in("user" + std::to_string(i), registry::kLevelUser, 1);
    admin::http::Request request;
    request.method = "POST";
    request.target = "/api/v1/admin/users/online/actions";
    request.headers.add("content-type", "application/json");
    request.body = body;
    request.extensions.insert(admin::AuthenticatedAdmin{});
    auto match = router.match(request.method, request.path());
    request.params = match.params;
    state.ResumeTiming();
    auto answer = online.scheduler.block_on((*match.handler)(std::move(request)));
    state.PauseTiming();
    ok = answer ? static_cast<std::size_t>(std::count_if(answer->body.begin(), answer->body.end(),
                                                         [](char c) { return c == 'k'; }))
                : 0;
    online.outbound.clear();
    online.closes.clear();
    state.ResumeTiming();
  }
  // "ok" holds one "k"; the other result words hold none.
  state.counters["ok"] = static_cast<double>(ok);
}
BENCHMARK(BM_DisconnectBatch500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace brellix
