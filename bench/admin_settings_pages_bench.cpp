// The settings pages that carry a save into the running server: a listener
// PUT that replaces one of two running endpoints (until the new port accepts
// and the old one refuses), a filename blocklist PUT of 1,000 rules, and a
// channel page PUT with its policy row. Each PUT goes through the pages'
// router on a real store in a temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "admin/access/auth.h"
#include "admin/settings/settings_pages.h"
#include "channels/channel_policy.h"
#include "channels/channel_policy_settings.h"
#include "listener/listener_registry.h"
#include "listener/sockets.h"
#include "server/listener/closing_runner.h"
#include "persistence/attached_pool.h"
#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "settings/store/snapshot_load.h"

namespace brellix {
namespace {


settings::SocketEndpoint loopback(std::uint16_t port) { return {settings::IpAddress::v4(127, 0, 0, 1), port}; }

bool accepts(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

// A settings store with the pages' router, the running listeners and the
// lists of a server.
struct Pages {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("brellix-bench-settings-pages-" + std::to_string(::getpid()));
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  persistence::MainDatabase database;
  std::shared_ptr<settings::OpenNapSettingsControl> control;
  std::shared_ptr<listener::ListenerRegistry> registry;
  std::optional<admin::http::Router> router;
  // The running server's pool of verified connections, opened ahead as the
  // server opens it. Without an open connection every write's own
  // connection would be the last one to close and fold the WAL back into
  // the file, with its syncs, which the running server never does.
  std::optional<persistence::AttachedPool> pool;

  Pages() {
    std::filesystem::create_directories(root);
    database = *persistence::open_and_migrate_main_database(root / "main.sqlite");
    pool.emplace(persistence::attach_connection_pool(database, 8));
    (void)pool->pool()->open_ahead(2);
    auto record = *settings::load_or_bootstrap_settings_snapshot(database, "bench.example");
    control = std::make_shared<settings::OpenNapSettingsControl>(record);
    listener::ListenerContext context;
    context.connection.clock = &scheduler.clock();
    context.connection.login_timeout_millis = std::make_shared<std::atomic<std::uint64_t>>(5'000);
    context.connection.runner = std::make_shared<listener::testing::ClosingRunner>();
    registry = std::make_shared<listener::ListenerRegistry>(scheduler.executor(), std::move(context));
    auto state = std::make_shared<const admin::SettingsFrameState>(
        admin::SettingsFrameState{database, control, &scheduler.blocking_pool()});
    admin::SidePageParts side;
    auto policy = *channels::load_channel_runtime_policy(database);
    side.adopt_channel_policy = channels::adopt_into_live_policy(
        std::make_shared<channels::LiveChannelPolicy>(policy, std::make_shared<std::atomic<bool>>(true)));
    side.lists = admin::SettingsListParts{*persistence::load_password_deny_list(database),
                                          *persistence::load_user_id_deny_list(database),
                                          *persistence::load_filename_block_rules(database)};
    router.emplace(admin::settings_family_routes(state, admin::RuntimePageParts{registry}, std::move(side)));
  }
  ~Pages() {
    registry->shut_down();
    (void)scheduler.block_on(registry->wait_stopped(std::chrono::seconds(5)));
    pool.reset();
    std::filesystem::remove_all(root);
  }

  std::uint64_t revision() { return settings::load_settings_snapshot(database)->revision; }

  unsigned request(std::string method, std::string page, std::string body = {}) {
    admin::http::Request request;
    request.method = std::move(method);
    request.target = "/api/v1/admin/settings/" + page;
    request.headers.add("Content-Type", "application/json");
    request.headers.add("If-Match", std::to_string(revision()));
    request.body = std::move(body);
    request.extensions.insert(admin::AuthenticatedAdmin{std::string("bench"), {}});
    auto answer = scheduler.block_on(router->dispatch(std::move(request)));
    return answer ? answer->status : 0;
  }

  std::uint16_t unused_port() {
    auto probe = listener::bind_listener_socket(scheduler.executor(), loopback(0));
    return probe->local_endpoint().port();
  }
};

std::string listener_body(std::uint16_t first, std::uint16_t second) {
  return R"([[["127.0.0.1",)" + std::to_string(first) + R"(],["127.0.0.1",)" + std::to_string(second) +
         "]],100,30,8,0,true,false]";
}

// Two running endpoints; each PUT keeps one and replaces the other. Timed
// until the new port accepts and the old one refuses.
void BM_ListenerPutReplacingOneOfTwoEndpoints(benchmark::State& state) {
  Pages pages;
  const auto kept = pages.unused_port();
  auto old_port = pages.unused_port();
  pages.registry->start(loopback(kept));
  pages.registry->start(loopback(old_port));
  for (auto _ : state) {
    state.PauseTiming();
    const auto new_port = pages.unused_port();
    const auto body = listener_body(kept, new_port);
    state.ResumeTiming();
    if (pages.request("PUT", "listener", body) != 200) state.SkipWithError("listener PUT refused");
    while (!accepts(new_port) || accepts(old_port)) {
    }
    old_port = new_port;
  }
}
BENCHMARK(BM_ListenerPutReplacingOneOfTwoEndpoints)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FilenameBlocklistPutOf1000Rules(benchmark::State& state) {
  Pages pages;
  std::string rules;
  for (int i = 0; i < 1000; ++i) rules += (i ? ",\"" : "\"") + std::string("blocked fragment ") + std::to_string(i) + "\"";
  const std::string body = "[[" + rules + "],true]";
  for (auto _ : state) {
    if (pages.request("PUT", "filename-blocklist", body) != 200) state.SkipWithError("filename blocklist PUT refused");
  }
}
BENCHMARK(BM_FilenameBlocklistPutOf1000Rules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChannelPagePut(benchmark::State& state) {
  Pages pages;
  for (auto _ : state) {
    const auto policy = channels::load_channel_runtime_policy(pages.database)->revision;
    const std::string body = R"({"showOperators":true,"inviteAlias":"summon","policyRevision":)" +
                             std::to_string(policy) +
                             R"(,"userChannelMembershipCap":15,"serverChannelCountCap":1023,)"
                             R"("channelMessageByteLimit":512,"channelCreationEnabled":true,"channelRtfEnabled":true,)"
                             R"("keywordFileAutojoinEnabled":true,"keywordFileAutojoinPrefix":"ch_",)"
                             R"("chatFloodEnabled":true,"chatFloodWindowSeconds":30,"chatFloodSameMessageCount":4,)"
                             R"("chatFloodTotalMessageCount":20,"chatFloodMuteMinutes":5})";
    if (pages.request("PUT", "channel", body) != 200) state.SkipWithError("channel PUT refused");
  }
}
BENCHMARK(BM_ChannelPagePut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brellix
