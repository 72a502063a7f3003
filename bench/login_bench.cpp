// Registered logins through the executor's login command on a real session
// registry, channel registry and a migrated main.sqlite: 10,000 unregistered
// logins, and 1,000 logins of registered accounts whose passwords are
// checked against their Argon2id hashes. Eight callers log in at once, as
// the session engine's login tasks would; every login is activated and
// stays online until the round ends (the registry grows to the full count).
// Reported: logins per second and the 99th percentile of one login's time.
// Logins open no share session (the share store has its own benchmarks).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/channel_registry.h"
#include "features/command/command_executor.h"
#include "features/command/command_runtime.h"
#include "features/login/login_messages.h"
#include "features/login/login_services.h"
#include "persistence/accounts/registration.h"
#include "persistence/connection_pool.h"
#include "persistence/migrations.h"
#include "protocol/login.h"
#include "registry/login_auth.h"
#include "registry/main_login_store.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "testkit/command_services_stand_ins.h"
#include "runtime/watch.h"
#include "session_command/login.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/settings_control.h"
#include "testkit/peer_addresses.h"

namespace brellix {
namespace {

constexpr int kUnregisteredLogins = 10'000;
constexpr int kRegisteredLogins = 1'000;
constexpr int kCallers = 8;
constexpr std::string_view kPassword = "bench-password-1";

// No share store: every login goes on without a share session.
class NoShareLoginServices final : public features::LoginServices {
 public:
  explicit NoShareLoginServices(runtime::Clock& clock)
      : LoginServices(brellix::testing::stand_in_login_reach()), clock_(clock) {}
  runtime::Clock* clock() override { return &clock_; }
  std::expected<features::LoginShareSide, features::ShareOpenFailure> open_share_session(
      const registry::SessionKey&, std::string_view, const registry::PeerAddress&, const registry::OpenFlag&) override {
    return features::LoginShareSide{};
  }
  std::expected<void, std::string> release_share_session(std::shared_ptr<session_command::ShareSession>) override {
    return {};
  }

 private:
  runtime::Clock& clock_;
};

struct LoginWorld {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::filesystem::path dir;
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  std::shared_ptr<registry::RemoteUserTable> remote_users = registry::RemoteUserTable::create();
  std::shared_ptr<registry::UserEgress> egress = registry::UserEgress::create(registry, remote_users, 8192);
  std::shared_ptr<settings::OpenNapSettingsControl> settings =
      std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
  std::shared_ptr<const settings::OpenNapSettings> snapshot;
  std::shared_ptr<const persistence::MainDatabase> database;
  std::shared_ptr<registry::LoginAuth> login_auth;
  channels::ChannelContext channels = channels::new_channel_context(8192, settings::ProtocolLocale::En);
  std::shared_ptr<session_command::CommandExecutor> executor;

  ~LoginWorld() {
    executor.reset();
    login_auth.reset();
    database.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// 1,000 registered accounts ("member0" ...), one password each, hashed as
// registration stores it (Argon2id).
LoginWorld& login_world() {
  static std::unique_ptr<LoginWorld> world = [] {
    auto made = std::make_unique<LoginWorld>();
    made->dir = std::filesystem::temp_directory_path() / ("brellix-bench-login-" + std::to_string(::getpid()));
    std::filesystem::remove_all(made->dir);
    std::filesystem::create_directories(made->dir);
    auto database = persistence::open_and_migrate_main_database(made->dir / "main.sqlite");
    if (!database) std::abort();
    made->database = std::make_shared<const persistence::MainDatabase>(std::move(*database));
    auto pool = std::make_shared<persistence::MainConnectionPool>(*made->database, 2);
    auto store = std::make_shared<registry::MainLoginStore>(pool);
    auto auth = registry::LoginAuth::create({.store = store,
                                             .pool = &made->scheduler.blocking_pool(),
                                             .processors = 2,
                                             .store_gate_permits = 2,
                                             .database = made->database});
    if (!auth) std::abort();
    made->login_auth = *auth;

    std::atomic<int> next{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&] {
        for (int i = next.fetch_add(1); i < kRegisteredLogins; i = next.fetch_add(1)) {
          persistence::AccountRegistration request;
          request.username = "member" + std::to_string(i);
          request.password = std::string(kPassword);
          request.level = 1;
          request.new_id[0] = 0x42;
          request.new_id[14] = static_cast<std::uint8_t>(i / 256);
          request.new_id[15] = static_cast<std::uint8_t>(i % 256);
          request.created_by = "bench";
          request.last_set_by = "bench";
          if (!persistence::register_account(*made->database, request)) std::abort();
        }
      });
    }
    for (auto& writer : writers) writer.join();

    settings::OpenNapSettings settings;
    settings.allow_unregistered = true;
    settings.reconnect_cooldown_enabled = false;
    settings.max_sessions = 100'000;
    made->snapshot = std::make_shared<const settings::OpenNapSettings>(settings);

    features::CommandRuntimeBuilder builder;
    builder.server_name("srv").server_alias("srv").settings(made->settings);
    builder.accounts(made->login_auth, made->database).locale(settings::ProtocolLocale::En);
    auto runtime = features::with_listener_delivery(builder.build(), made->egress);
    auto services =
        brellix::testing::stand_in_executor_services(runtime, made->scheduler.blocking_pool(), *made->database);
    services.channels = made->channels;
    services.login = std::make_shared<NoShareLoginServices>(made->scheduler.clock());
    made->executor = features::make_network_executor(std::move(runtime), std::move(services));
    return made;
  }();
  return *world;
}

// One login as the session engine submits it: a distinct public address per
// user, so the per-address limit counts but never refuses.
struct PendingLogin {
  session_command::SessionCommand command;
  runtime::OneshotReceiver<session_command::LoginReply> reply;
  registry::OutboundReceiver outbound;
  runtime::SoleWatchReceiver<bool> close_requests;
};

PendingLogin pending_login(LoginWorld& world, const std::string& payload, int index) {
  auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
  auto [sender, receiver] = runtime::make_oneshot<session_command::LoginReply>();
  auto request =
      std::make_unique<session_command::LoginRequest>(std::move(egress), std::move(close), std::move(sender));
  auto parsed = protocol::parse_login(protocol::Message{2, protocol::SharedBytes::copy_of(payload)});
  if (!parsed.is_parsed()) std::abort();
  request->login = parsed.value();
  const std::string peer = "198." + std::to_string(18 + index / 62'500) + "." + std::to_string(index / 250 % 250) +
                           "." + std::to_string(index % 250 + 1);
  auto address = brellix::testing::session_address(peer, 40000);
  if (!address) std::abort();
  auto identity = features::build_login_record(registry::SessionId::random(), runtime::SystemTime{}, *address,
                                                      "client", std::nullopt, "identity");
  if (!identity) std::abort();
  request->identity = std::move(*identity);
  request->identity.local = *address;
  request->identity.local.port = 8888;
  request->settings = world.snapshot;
  request->deadline = world.scheduler.clock().now() + std::chrono::seconds(600);
  session_command::SessionCommand command;
  command.kind = session_command::SessionCommandKind::RegisteredLogin;
  command.login = std::move(request);
  return PendingLogin{std::move(command), std::move(receiver), std::move(outbound), std::move(close_requests)};
}

// `count` logins by eight callers; the accepted sessions are held until the
// round ends and then cleaned up, outside the timing.
void run_logins(benchmark::State& state, const std::string& prefix, int count, const std::string& password) {
  auto& world = login_world();
  std::vector<double> micros(static_cast<std::size_t>(count));
  double p99 = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::mutex held_mutex;
    std::vector<session_command::LoginAccepted> held;
    held.reserve(static_cast<std::size_t>(count));
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
          auto pending = pending_login(world, prefix + std::to_string(i) + " " + password + " 6699 \"bench 1.0\" 3", i);
          const auto start = std::chrono::steady_clock::now();
          auto outcome = world.scheduler.block_on(world.executor->execute_session_command(std::move(pending.command)));
          micros[static_cast<std::size_t>(i)] =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
          if (!outcome || outcome->outcome != session_command::CommandOutcome::LoginActivated) std::abort();
          auto reply = pending.reply.try_receive();
          auto* accepted = reply ? std::get_if<session_command::LoginAccepted>(&*reply) : nullptr;
          if (!accepted) std::abort();
          std::lock_guard lock(held_mutex);
          held.push_back(std::move(*accepted));
        }
      });
    }
    for (auto& caller : callers) caller.join();
    state.PauseTiming();
    std::nth_element(micros.begin(), micros.begin() + count * 99 / 100, micros.end());
    p99 = micros[static_cast<std::size_t>(count * 99 / 100)];
    for (auto& accepted : held) {
      if (!accepted.registration->withdraw_terminal_guarded() || !accepted.registration->clean_up_session()) {
        std::abort();
      }
    }
    held.clear();
    state.ResumeTiming();
  }
  state.counters["logins/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = p99 / 1000.0;
}

void BM_UnregisteredLogins(benchmark::State& state) { run_logins(state, "guest", kUnregisteredLogins, "anything"); }
BENCHMARK(BM_UnregisteredLogins)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RegisteredArgon2idLogins(benchmark::State& state) {
  run_logins(state, "member", kRegisteredLogins, std::string(kPassword));
}
BENCHMARK(BM_RegisteredArgon2idLogins)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brellix
