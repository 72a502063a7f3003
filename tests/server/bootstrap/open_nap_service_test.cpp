#include "bootstrap/open_nap_service.h"
#include "bootstrap/open_nap_service_state.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "listener/listener_registry.h"
#include "open_nap_tls/tls_acceptor.h"
#include "observability/activity.h"
#include "observability/audit.h"
#include "observability/channel_log.h"
#include "observability/operation_log.h"
#include "observability/version.h"
#include "channels/channel_operations.h"
#include "persistence/migrations.h"
#include "registry/main_login_store.h"
#include "registry/session_cleanup.h"
#include "registry/session_registry.h"
#include "settings/store/settings_control.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/settings_sections.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "settings/store/sql_helpers.h"
#include "runtime/task_set.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "server/registry/registry_fixture.h"
#include "service_fixture.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"

namespace brellix::bootstrap {
namespace {

using testing::TempDir;

// The per-run store folder, read from the service's state; empty when it
// could not be made.
std::filesystem::path run_folder_of(OpenNapService& service) {
  const auto& folder = service.state().run_folder;
  return folder ? folder->folder() : std::filesystem::path();
}

TEST(OpenNapServiceTest, ServesTheStoredPortAndStopsCleanly) {
  TempDir dir;
  const std::uint16_t port = testing::free_loopback_port();
  auto database = testing::prepare_listener_database(dir.path(), port);
  runtime::Scheduler scheduler;
  ServiceInputs inputs;
  inputs.executor = scheduler.executor();
  inputs.clock = &scheduler.clock();
  inputs.pool = &scheduler.blocking_pool();
  inputs.database = database;
  inputs.data_root = dir.path();
  inputs.processors = 2;
  TempDir temp;
  inputs.temp_directory = temp.path();
  auto started = scheduler.block_on(start_open_nap_service(inputs));
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started) << describe(started->error());
  OpenNapService service = std::move(**started);
  EXPECT_EQ(run_folder_of(service).parent_path(), temp.path() / "brellix-server");
  EXPECT_TRUE(std::filesystem::exists(run_folder_of(service) / "brellix.lock"));

  // A client connection is accepted on the stored port.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket client(context);
  boost::system::error_code error;
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(service.listener_status_json(),
            R"({"desiredRevision":)" + std::to_string(service.settings().revision) +
                R"(,"dataPlaneState":"online","listeners":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
                R"(,"state":"listening","errorId":null,"errorText":null}]})");

  // What the service built goes with it once it has stopped: nothing it
  // made keeps another of its parts alive.
  const std::weak_ptr<observability::ActivityCounters> activity = service.activity();
  const std::weak_ptr<registry::SessionRegistry> registry = service.services().registry;
  ::testing::internal::CaptureStderr();
  auto stopped = scheduler.block_on(stop_open_nap_service(service));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(lines.find("BRELLIX_SHUTDOWN_DEGRADED"), std::string::npos) << lines;
  EXPECT_TRUE(service.state().stop.borrow());
  // The port is free again.
  boost::asio::ip::tcp::acceptor again(context);
  again.open(boost::asio::ip::tcp::v4());
  again.set_option(boost::asio::socket_base::reuse_address(true));
  again.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  EXPECT_FALSE(error) << error.message();
  std::optional<OpenNapService> held(std::move(service));
  held.reset();
  EXPECT_TRUE(activity.expired());
  EXPECT_TRUE(registry.expired());
}

TEST(OpenNapServiceTest, ABusyPortIsReportedAsABindFailure) {
  TempDir dir;
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor holder(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = holder.local_endpoint().port();
  auto database = testing::prepare_listener_database(dir.path(), port);
  runtime::Scheduler scheduler;
  ServiceInputs inputs{scheduler.executor(), &scheduler.clock(), &scheduler.blocking_pool(), database, dir.path(), 1,
                       {}, {}, dir.path(), {}, scheduler.workers(), {}, {}, {}};
  auto started = scheduler.block_on(start_open_nap_service(inputs));
  ASSERT_TRUE(started && *started);
  OpenNapService service = std::move(**started);
  const std::string status = service.listener_status_json();
  EXPECT_NE(status.find(R"("state":"error","errorId":"OPENNAP_BIND_FAILED","errorText":"Address already in use")"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("dataPlaneState":"stopped")"), std::string::npos) << status;
  (void)scheduler.block_on(stop_open_nap_service(service));
}

TEST(OpenNapServiceTest, UnreadableSettingsFailTheStart) {
  TempDir dir;
  auto database = testing::prepare_listener_database(dir.path(), 1);
  {
    // One of the three runtime sections gone: the stored settings are damaged.
    auto connection = persistence::open_main_database(database);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("DELETE FROM app_settings WHERE section = 'server_identity'"));
  }
  runtime::Scheduler scheduler;
  ServiceInputs inputs{scheduler.executor(), &scheduler.clock(), &scheduler.blocking_pool(), database, dir.path(),
                       1, {}, {}, dir.path(), {}, scheduler.workers(), {}, {}, {}};
  auto started = scheduler.block_on(start_open_nap_service(inputs));
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().kind, StartupErrorKind::PersistentSettings);
  EXPECT_TRUE(describe(started->error()).starts_with("OpenNap persistent settings failed: "));
}

TEST(StopStepsTest, AFailedOrHangingStepIsReportedAndLaterStepsStillRun) {
  runtime::Scheduler scheduler;
  brellix::testing::ManualClock clock;
  std::latch release(1);
  std::atomic<bool> last_ran{false};
  std::vector<StopStep> steps;
  steps.push_back({"audit-writer-close", [&release] {
                     release.wait();
                     return std::expected<void, std::string>();
                   }});
  steps.push_back({"share-store-close", [] { return std::expected<void, std::string>(std::unexpect, "disk full"); }});
  steps.push_back({"channel-log-flush", [&last_ran] {
                     last_ran = true;
                     return std::expected<void, std::string>();
                   }});
  ::testing::internal::CaptureStderr();
  auto running = std::async(std::launch::async, [&] {
    return scheduler.block_on(run_stop_steps(std::move(steps), scheduler.blocking_pool(), clock));
  });
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  clock.advance(std::chrono::milliseconds(4'999));
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  auto degraded = running.get();
  release.count_down();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(degraded);
  EXPECT_EQ(*degraded, 2u);
  EXPECT_TRUE(last_ran);
  EXPECT_EQ(lines,
            "BRELLIX_SHUTDOWN_DEGRADED audit-writer-close error=timeout\n"
            "BRELLIX_SHUTDOWN_DEGRADED share-store-close error=disk full\n");
}

TEST(StopStepsTest, TheWholeSequenceHasItsOwnLimit) {
  runtime::Scheduler scheduler;
  brellix::testing::ManualClock clock;
  std::latch release(1);
  std::vector<StopStep> steps;
  for (const char* word : {"link-notify", "cleanup-worker-join"}) {
    steps.push_back({word, [&release] {
                       release.wait();
                       return std::expected<void, std::string>();
                     }});
  }
  ::testing::internal::CaptureStderr();
  auto running = std::async(std::launch::async, [&] {
    return scheduler.block_on(
        run_stop_steps(std::move(steps), scheduler.blocking_pool(), clock, StopLimits{std::chrono::seconds(5),
                                                                                      std::chrono::seconds(7)}));
  });
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  clock.advance(std::chrono::seconds(5));
  // The second step has only the 2 s left of the whole sequence.
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  clock.advance(std::chrono::seconds(2));
  auto degraded = running.get();
  release.count_down();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(degraded);
  EXPECT_EQ(*degraded, 2u);
  EXPECT_EQ(lines,
            "BRELLIX_SHUTDOWN_DEGRADED link-notify error=timeout\n"
            "BRELLIX_SHUTDOWN_DEGRADED cleanup-worker-join error=timeout\n");
}

// The session cleanup's step: a save that fails is reported as the save,
// a step that hangs, throws or never runs as the worker's join.
TEST(StopStepsTest, TheSessionCleanupStepNamesTheSaveOrTheJoin) {
  // carol's account is not in the store: saving her totals changes no row.
  brellix::testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  auto store =
      std::make_shared<registry::MainLoginStore>(std::make_shared<persistence::MainConnectionPool>(*database, 1));
  auto registry = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{database->path, 0, store}, nullptr});
  auto terminal = registry::testing::log_in(*registry, registry::testing::login_of("carol", registry::kLevelUser, 3));
  ASSERT_TRUE(terminal);
  auto step = session_cleanup_stop_step(registry);
  EXPECT_EQ(step.word, "cleanup-worker-join");

  std::latch release(1);
  std::vector<StopStep> steps;
  steps.push_back({"cleanup-worker-join",
                   [&release] {
                     release.wait();
                     return std::expected<void, std::string>();
                   },
                   "transfer-totals-save"});
  steps.push_back(std::move(step));
  steps.push_back({"cleanup-worker-join",
                   []() -> std::expected<void, std::string> { throw std::runtime_error("worker lost"); },
                   "transfer-totals-save"});
  runtime::Scheduler scheduler;
  brellix::testing::ManualClock clock;
  ::testing::internal::CaptureStderr();
  auto running = std::async(std::launch::async, [&] {
    return scheduler.block_on(run_stop_steps(std::move(steps), scheduler.blocking_pool(), clock));
  });
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  clock.advance(std::chrono::seconds(5));
  auto degraded = running.get();
  release.count_down();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(degraded);
  EXPECT_EQ(*degraded, 3u);
  EXPECT_EQ(lines,
            "BRELLIX_SHUTDOWN_DEGRADED cleanup-worker-join error=timeout\n"
            "BRELLIX_SHUTDOWN_DEGRADED transfer-totals-save error=session transfer counters could not be persisted\n"
            "BRELLIX_SHUTDOWN_DEGRADED cleanup-worker-join error=worker lost\n");
}

}  // namespace
}  // namespace brellix::bootstrap

namespace brellix::bootstrap {
namespace {

TEST(ActivityTickTest, EveryMinuteMovesTheHistoriesOnAndTheFirstTickDoesNothing) {
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler;
  auto activity = std::make_shared<observability::ActivityCounters>();
  activity->search_minutes.add(5);
  {
    runtime::TaskSet ticks(scheduler.executor());
    ticks.spawn(activity_tick_task(clock, activity));
    ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
    EXPECT_EQ(activity->search_minutes.last_minute(), 0u) << "no minute closed yet";
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
    EXPECT_EQ(activity->search_minutes.last_minute(), 5u);
    activity->search_minutes.add(3);
    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(activity->search_minutes.last_minute(), 5u) << "the next minute is still open";
  }
  // Cancelled with its set: later minutes change nothing.
  clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(activity->search_minutes.last_minute(), 5u);
  EXPECT_EQ(activity->search_minutes.last_day(), 8u);
}

// The connections and the transfer brokers count straight into the totals;
// each tick closes the minute with what those totals gained since the last.
TEST(ActivityTickTest, TheTotalsCountedDirectlyFillTheirMinutes) {
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler;
  auto activity = std::make_shared<observability::ActivityCounters>();
  activity->received_bytes = 1000;  // before the tick starts: not this minute's
  runtime::TaskSet ticks(scheduler.executor());
  ticks.spawn(activity_tick_task(clock, activity));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  activity->received_bytes += 300;
  activity->transmitted_bytes += 70;
  activity->transfers_accepted += 2;
  activity->add_transfer_accepted(true);
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  EXPECT_EQ(activity->received_bytes_minutes.last_minute(), 300u);
  EXPECT_EQ(activity->transmitted_bytes_minutes.last_minute(), 70u);
  EXPECT_EQ(activity->transfer_minutes.last_minute(), 3u);
  activity->received_bytes += 5;
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  EXPECT_EQ(activity->received_bytes_minutes.last_minute(), 5u);
  EXPECT_EQ(activity->transmitted_bytes_minutes.last_minute(), 0u);
  EXPECT_EQ(activity->received_bytes_minutes.last_day(), 305u);
}

}  // namespace
}  // namespace brellix::bootstrap

namespace brellix::bootstrap {
namespace {

TEST(OpenNapServiceTest, TheShareStoreLivesInTheRunFolderAndClosesAtStop) {
  TempDir dir;
  TempDir temp;
  auto database = testing::prepare_listener_database(dir.path(), testing::free_loopback_port());
  runtime::Scheduler scheduler;
  ServiceInputs inputs{scheduler.executor(), &scheduler.clock(), &scheduler.blocking_pool(), database, dir.path(), 1,
                       {}, {}, temp.path(), {}, scheduler.workers(), {}, {}, {}};
  ::testing::internal::CaptureStderr();
  auto started = scheduler.block_on(start_open_nap_service(inputs));
  const std::string start_lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(start_lines.find("BRELLIX_SHARE_STORAGE_FAILED"), std::string::npos) << start_lines;
  OpenNapService service = std::move(**started);
  EXPECT_TRUE(std::filesystem::exists(run_folder_of(service) / "shares.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "shares.sqlite"));
  ::testing::internal::CaptureStderr();
  auto stopped = scheduler.block_on(stop_open_nap_service(service));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped) << **stopped;
  EXPECT_EQ(lines.find("BRELLIX_"), std::string::npos) << lines;
}

}  // namespace
}  // namespace brellix::bootstrap

namespace brellix::bootstrap {
namespace {

TEST(OpenNapServiceTest, TheClientCertificateIsCreatedOnceAndReusedOnTheNextStart) {
  TempDir dir;
  TempDir temp;
  auto database = testing::prepare_listener_database(dir.path(), testing::free_loopback_port());
  runtime::Scheduler scheduler;
  ServiceInputs inputs{scheduler.executor(), &scheduler.clock(), &scheduler.blocking_pool(), database, dir.path(), 1,
                       {}, {}, temp.path(), {}, scheduler.workers(), {}, {}, {}};
  const std::int64_t now = open_nap_tls::unix_now_seconds(std::chrono::system_clock::now());
  std::vector<std::string> fingerprints;
  std::vector<std::string> start_lines;
  for (int run = 0; run < 2; ++run) {
    ::testing::internal::CaptureStderr();
    auto started = scheduler.block_on(start_open_nap_service(inputs));
    start_lines.push_back(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(started && *started);
    OpenNapService service = std::move(**started);
    auto tls = service.state().client_tls;
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->loaded);
    // The switch is on in the stored settings: connections are offered STARTTLS.
    EXPECT_TRUE(service.settings().settings.open_nap_tls_enabled);
    EXPECT_TRUE(open_nap_tls::tls_acceptor_at(tls.get(), now));
    if (run == 0) {
      // A client offering STARTTLS is answered with it and accepted.
      boost::asio::io_context context;
      boost::asio::ip::tcp::socket client(context);
      client.connect({boost::asio::ip::make_address("127.0.0.1"), service.settings().settings.endpoints[0].port});
      testing::write_frame(client, 9200, "1 9210 9203");
      EXPECT_EQ(testing::read_frame(client).payload, "1 9210 9203");
      testing::write_frame(client, 9210, "");
      EXPECT_EQ(testing::read_frame(client).type, 9211);
    }
    fingerprints.push_back(tls->resolver->self_signed()->fingerprint);
    (void)scheduler.block_on(stop_open_nap_service(service));
  }
  EXPECT_EQ(fingerprints[0], fingerprints[1]);
  EXPECT_NE(start_lines[0].find("BRELLIX_OPEN_NAP_TLS_SELF_SIGNED_CREATED"), std::string::npos) << start_lines[0];
  EXPECT_EQ(start_lines[1].find("BRELLIX_OPEN_NAP_TLS"), std::string::npos) << start_lines[1];
}

}  // namespace
}  // namespace brellix::bootstrap

namespace brellix::bootstrap {
namespace {

ServiceInputs inputs_for(runtime::Scheduler& scheduler, const persistence::MainDatabase& database,
                         const std::filesystem::path& root, const std::filesystem::path& temp) {
  return ServiceInputs{scheduler.executor(), &scheduler.clock(), &scheduler.blocking_pool(), database, root, 2,
                       {}, {}, temp, {}, scheduler.workers(), {}, {}, {}};
}

TEST(OpenNapServiceTest, TheSessionServicesAndWritersRunUntilTheStopEndsThem) {
  TempDir dir;
  TempDir temp;
  const std::uint16_t port = testing::free_loopback_port();
  auto database = testing::prepare_listener_database(dir.path(), port);
  runtime::Scheduler scheduler;
  auto started = scheduler.block_on(start_open_nap_service(inputs_for(scheduler, database, dir.path(), temp.path())));
  ASSERT_TRUE(started && *started);
  OpenNapService service = std::move(**started);
  const auto services = service.services();
  ASSERT_TRUE(services.settings_control && services.registry && services.login_auth && services.audit_writer &&
              services.operation_log && services.channel_log && services.channels);
  // The console user is the one terminal online.
  EXPECT_EQ(services.registry->count_terminals(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "operations.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(run_folder_of(service) / "operations.sqlite"));
  EXPECT_TRUE(services.channels->channel.channel_log == services.channel_log);
  EXPECT_TRUE(services.channels->channel.channel_log_enabled->load());

  // A login reads the stored settings with the server's identity text, and
  // what a later save publishes.
  ASSERT_TRUE(services.login_settings);
  auto login = services.login_settings();
  ASSERT_TRUE(login.snapshot);
  EXPECT_EQ(login.identity_text, observability::format_server_version_id());
  EXPECT_EQ(login.snapshot->console_username, service.settings().settings.console_username);
  auto saved = service.settings().settings;
  saved.login_notice_enabled = true;
  saved.login_notice_body = "welcome";
  (**services.settings_control->snapshot_link.lock())(saved);
  login = services.login_settings();
  EXPECT_TRUE(login.login_notice_enabled);
  EXPECT_EQ(login.login_notice_body, "welcome");
  EXPECT_EQ(login.login_message_sender, saved.login_message_sender);
  // The consent notice's texts come with its switch, and its sender with it
  // when the login notice is off.
  saved.login_notice_enabled = false;
  saved.consent.enabled = true;
  saved.consent.body = "Type {phrase} to go on";
  saved.consent.accept_phrase = "agreed";
  (**services.settings_control->snapshot_link.lock())(saved);
  login = services.login_settings();
  EXPECT_TRUE(login.consent_enabled);
  EXPECT_EQ(login.consent_body, "Type {phrase} to go on");
  EXPECT_EQ(login.consent_accept_phrase, "agreed");
  EXPECT_EQ(login.login_message_sender, saved.login_message_sender);

  // Saved settings reach the channel log and the TLS switch through their links.
  (**services.settings_control->channel_log_link.lock())(false);
  EXPECT_FALSE(services.channels->channel.channel_log_enabled->load());
  EXPECT_FALSE(services.channel_log->enabled());
  (**services.settings_control->open_nap_tls_link.lock())(false);
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket client(context);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    testing::write_frame(client, 9200, "1 9210 9203");
    const auto reply = testing::read_frame(client);
    EXPECT_EQ(reply.payload.find("9210"), std::string::npos) << reply.payload;
  }

  // Account work runs while the service does...
  const auto looked_up = scheduler.block_on(services.login_auth->is_registered_account_name("nobody"));
  ASSERT_TRUE(looked_up);
  ASSERT_TRUE(*looked_up);
  EXPECT_FALSE(**looked_up);

  ::testing::internal::CaptureStderr();
  auto stopped = scheduler.block_on(stop_open_nap_service(service));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(lines.find("BRELLIX_SHUTDOWN_DEGRADED"), std::string::npos) << lines;
  // ...and a check that comes after the stop is refused at once, password
  // work included.
  EXPECT_TRUE(services.login_auth->password_gate().is_closed());
  EXPECT_TRUE(services.login_auth->store_gate().is_closed());
  const auto late = scheduler.block_on(services.login_auth->is_registered_account_name("nobody"));
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error(), registry::LoginAuthError::VerifierUnavailable);
  const auto late_password = scheduler.block_on(services.login_auth->verify_account_password("nobody", "secret"));
  ASSERT_TRUE(late_password);
  ASSERT_FALSE(*late_password);
  EXPECT_EQ(late_password->error(), registry::LoginAuthError::VerifierUnavailable);
  // The cleanup retry worker has ended and takes no more work.
  const auto handed = registry::hand_off_session_cleanup(*services.registry, registry::SessionKey{});
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), registry::SessionRegistryError::CleanupWorkerUnavailable);
  EXPECT_EQ(services.audit_writer->hand_over(observability::AuditRecord{}), observability::AuditHandOver::QueueClosed);
  observability::OperationEvent event;
  event.name = "system.test";
  EXPECT_EQ(services.operation_log->record(event),
            observability::OperationQueueResult::Closed);
}

TEST(OpenNapServiceTest, ASaveReachesTheNameModeTheListenerStatusAndTheCertificateStatus) {
  TempDir dir;
  TempDir temp;
  const std::uint16_t port = testing::free_loopback_port();
  auto database = testing::prepare_listener_database(dir.path(), port);
  {
    auto loaded = settings::load_settings_snapshot(database);
    ASSERT_TRUE(loaded);
    auto wide = settings::clone_settings_snapshot(loaded->settings);
    wide.allow_two_byte_username = true;
    ASSERT_TRUE(settings::write_settings_snapshot(database, loaded->revision, wide, "test"));
    auto connection = persistence::open_main_database(database);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(settings::execute_bound(*connection,
                                        "INSERT INTO app_settings (section, revision, json_value, updated_at, "
                                        "updated_by) VALUES ('operator_notices', 1, '{\"wallopServerBans\":false}', "
                                        "'now', 'test')",
                                        {}));
  }
  persistence::set_wide_name_mode(false);
  runtime::Scheduler scheduler;
  auto started = scheduler.block_on(start_open_nap_service(inputs_for(scheduler, database, dir.path(), temp.path())));
  ASSERT_TRUE(started && *started);
  OpenNapService service = std::move(**started);
  auto control = service.services().settings_control;
  ASSERT_TRUE(control);
  EXPECT_TRUE(persistence::wide_name_mode()) << "the stored mode is in force from the start";
  auto announce = service.services().operator_notices;
  ASSERT_TRUE(announce);
  EXPECT_FALSE(announce->load()) << "the stored operator-notice switch is in force from the start";

  // The client certificate made at start is offered; the switch turns it off.
  const std::int64_t now = open_nap_tls::unix_now_seconds(std::chrono::system_clock::now());
  auto tls = settings::current_client_tls_certificate_status(*control, now);
  EXPECT_EQ(tls.state, "ready");
  ASSERT_TRUE(tls.certificate);
  EXPECT_EQ(tls.certificate->kind, "self_signed");

  // A save: the name mode, the TLS switch and the status report follow it.
  const auto before = service.settings();
  auto changed = settings::clone_settings_snapshot(before.settings);
  changed.allow_two_byte_username = false;
  changed.open_nap_tls_enabled = false;
  auto saved = settings::save_settings_snapshot(*control, database, before.revision, changed, "test");
  ASSERT_TRUE(saved) << settings::describe(saved.error());
  EXPECT_FALSE(persistence::wide_name_mode());
  EXPECT_FALSE(announce->load()) << "only the save with operator notices writes the switch";
  EXPECT_EQ(settings::current_client_tls_certificate_status(*control, now),
            (settings::ClientTlsCertificateStatus{"disabled", std::nullopt}));
  EXPECT_EQ(service.listener_status_json(),
            R"({"desiredRevision":)" + std::to_string(saved->revision) +
                R"(,"dataPlaneState":"online","listeners":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
                R"(,"state":"listening","errorId":null,"errorText":null}]})");
  // An endpoint the published settings no longer name leaves the report.
  changed.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1),
                                                static_cast<std::uint16_t>(port == 65535 ? 1 : port + 1)}};
  auto moved = settings::save_settings_snapshot_with_operator_notices(
      *control, database, saved->revision, changed, settings::StoredOperatorNoticeSettings{true}, "test");
  ASSERT_TRUE(moved) << settings::describe(moved.error());
  EXPECT_EQ(service.listener_status_json(), R"({"desiredRevision":)" + std::to_string(moved->revision) +
                                                R"(,"dataPlaneState":"online","listeners":[]})");
  EXPECT_TRUE(announce->load());

  ::testing::internal::CaptureStderr();
  (void)scheduler.block_on(stop_open_nap_service(service));
  (void)::testing::internal::GetCapturedStderr();
}

TEST(OpenNapServiceTest, UnreadableChannelsFailTheStartAndTheNextStartServes) {
  TempDir dir;
  TempDir temp;
  auto database = testing::prepare_listener_database(dir.path(), testing::free_loopback_port());
  {
    auto connection = persistence::open_main_database(database);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("ALTER TABLE registered_channels RENAME TO registered_channels_gone"));
  }
  runtime::Scheduler scheduler;
  auto failed = scheduler.block_on(start_open_nap_service(inputs_for(scheduler, database, dir.path(), temp.path())));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind, StartupErrorKind::PersistentSettings);

  {
    auto connection = persistence::open_main_database(database);
    ASSERT_TRUE(connection->execute("ALTER TABLE registered_channels_gone RENAME TO registered_channels"));
  }
  // The failed start released what it had started: the writers' files and
  // the run folder are free for the next start.
  auto started = scheduler.block_on(start_open_nap_service(inputs_for(scheduler, database, dir.path(), temp.path())));
  ASSERT_TRUE(started && *started);
  OpenNapService service = std::move(**started);
  EXPECT_EQ(service.services().registry->count_terminals(), 1u);
  (void)scheduler.block_on(stop_open_nap_service(service));
}

}  // namespace
}  // namespace brellix::bootstrap
