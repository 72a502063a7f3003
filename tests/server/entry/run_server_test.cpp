#include "entry/run_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "platform/system.h"
#include "features/server_admin/self_restart.h"
#include "server/bootstrap/service_fixture.h"
#include "import/tolvane_import.h"
#include "import/tolvane_request.h"
#include "persistence/migrations.h"
#include "testkit/server_process.h"
#include "testkit/manual_control_signals.h"
#include "server/listener/loopback.h"
#include "testkit/temp_dir.h"
#include "texts/ui_locale.h"
#include "tray/tray.h"
#include "testkit/tolvane_folder.h"
#include "testkit/wait.h"

namespace brellix::entry {
namespace {

using testing::TempDir;
namespace asio = boost::asio;

// One HTTP/1.1 exchange; the whole answer as text (empty when nobody answers).
std::string http_exchange(const std::string& address, const std::string& request) {
  const auto colon = address.rfind(':');
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address(address.substr(0, colon)),
                  static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))},
                 error);
  if (error) return {};
  // One request per connection: the answer ends when the server closes it.
  std::string closing = request;
  if (const auto end = closing.find("\r\n"); end != std::string::npos) closing.insert(end + 2, "Connection: close\r\n");
  asio::write(socket, asio::buffer(closing), error);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const std::size_t got = socket.read_some(asio::buffer(buffer), error);
    answer.append(buffer, got);
    if (error) break;
  }
  return answer;
}

using testing::connects;
using testing::wait_catching_sigterm;
using testing::wait_exit;

struct Serving {
  std::string admin_address;
  runtime::ShutdownSignal shutdown;
  std::shared_ptr<platform::RestartRequest> restart;
};

class RunServerTest : public ::testing::Test {
 protected:
  RunServerTest() : port_(testing::free_loopback_port()) {
    (void)testing::prepare_listener_database(dir_.path(), port_);
  }

  // Starts run_server on its own thread; answers once it serves.
  std::future<int> start(std::shared_ptr<runtime::ControlSignals> signals, Serving& serving,
                         std::optional<std::string> shutdown_path = std::nullopt,
                         std::string admin_bind = "127.0.0.1:0") {
    ServeOptions options;
    options.data_root = dir_.path();
    options.admin_bind = *parse_socket_address(admin_bind);
    options.admin_bind_text = admin_bind;
    options.shutdown_path = std::move(shutdown_path);
    // Shared with the server thread: a start slower than the wait below
    // still has a promise to fulfil after this function has returned.
    auto served = std::make_shared<std::promise<Serving>>();
    auto ready = served->get_future();
    auto result = std::async(std::launch::async, [this, options, signals, served]() mutable {
      RunServerEnvironment environment;
      environment.scheduler = &scheduler_;
      environment.control_signals = signals;
      environment.on_serving = [served](const std::string& address, runtime::ShutdownSignal shutdown,
                                        std::shared_ptr<platform::RestartRequest> restart) {
        served->set_value(Serving{address, shutdown, restart});
      };
      environment.start_copy = start_copy_;
      environment.notification_area = notification_area_;
      auto code = scheduler_.block_on(run_server(options, environment));
      return code ? *code : -1;
    });
    if (ready.wait_for(std::chrono::seconds(20)) == std::future_status::ready) serving = ready.get();
    return result;
  }

  TempDir dir_;
  std::uint16_t port_;
  std::function<std::expected<int, std::string>(const std::vector<std::string>&)> start_copy_;
  std::shared_ptr<tray::NotificationArea> notification_area_;
  testing::RebootCommandStandIn reboot_command_;
  runtime::Scheduler scheduler_;
};

TEST_F(RunServerTest, ServesStatusAndStopsThroughTheShutdownRoute) {
  auto signals = std::make_shared<brellix::testing::ManualControlSignals>();
  Serving serving;
  auto result = start(signals, serving, "/stop");
  ASSERT_FALSE(serving.admin_address.empty());
  EXPECT_TRUE(connects(port_));

  const std::string status = http_exchange(
      serving.admin_address, "GET /api/v1/status/zozi-diz-listeners HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << status;
  EXPECT_NE(status.find(R"("port":)" + std::to_string(port_) + R"(,"state":"listening")"), std::string::npos);
  const std::string wallop = http_exchange(
      serving.admin_address, "GET /api/v1/status/unregistered-audit-wallop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(wallop.find(R"({"wallop_registry_snapshot_failed":0,"wallop_dispatch_degraded":false,)"),
            std::string::npos)
      << wallop;

  // Another origin may not stop it.
  const std::string refused = http_exchange(
      serving.admin_address, "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  const std::string stopped = http_exchange(
      serving.admin_address, "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://" + serving.admin_address +
                                 "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(stopped.starts_with("HTTP/1.1 204")) << stopped;
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_FALSE(connects(port_));
}

TEST_F(RunServerTest, ATerminationSignalStopsItAndASecondRunStarts) {
  for (int round = 0; round < 2; ++round) {
    auto signals = std::make_shared<brellix::testing::ManualControlSignals>();
    Serving serving;
    auto result = start(signals, serving);
    ASSERT_FALSE(serving.admin_address.empty()) << "round " << round;
    EXPECT_TRUE(connects(port_));
    signals->deliver();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
  }
}

TEST_F(RunServerTest, ARestartStopsEverythingAndStartsTheNewCopyWithoutTheLock) {
  std::vector<std::string> started_with;
  bool lock_was_free = false;
  start_copy_ = [&](const std::vector<std::string>& argv) -> std::expected<int, std::string> {
    started_with = argv;
    lock_was_free = platform::try_lock_data_root(dir_.path()).has_value();
    return 4242;
  };
  Serving serving;
  auto result = start(std::make_shared<brellix::testing::ManualControlSignals>(), serving, "/stop");
  ASSERT_TRUE(serving.restart);
  serving.restart->request();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  if (features::restart_exit_code()) {
    // The process-wide code was set by an earlier test: no copy is started.
    EXPECT_EQ(result.get(), *features::restart_exit_code());
    EXPECT_TRUE(started_with.empty());
    return;
  }
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(lock_was_free);
  ASSERT_EQ(started_with.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(started_with.begin() + 1, started_with.end()),
            (std::vector<std::string>{"serve", "--data-root", dir_.path().string(), "--admin-bind", "127.0.0.1:0",
                                      "--shutdown-path", "/stop"}));
  EXPECT_FALSE(connects(port_));
}

TEST_F(RunServerTest, ANewCopyThatCannotStartIsReported) {
  start_copy_ = [](const std::vector<std::string>&) -> std::expected<int, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  Serving serving;
  ::testing::internal::CaptureStderr();
  auto result = start(std::make_shared<brellix::testing::ManualControlSignals>(), serving);
  ASSERT_TRUE(serving.restart);
  serving.restart->request();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  if (features::restart_exit_code()) GTEST_SKIP() << "the process-wide restart exit code was set by an earlier test";
  EXPECT_EQ(result.get(), 1);
  EXPECT_NE(lines.find("BRELLIX_SELF_RESTART_DEGRADED spawn-failed error=failed to spawn new process: "
                       "Resource temporarily unavailable\n"),
            std::string::npos)
      << lines;
}

// The last checkpoint of a run names why it runs: "restart" when the run
// ends for a restart, "exit" otherwise. A reader that holds an older
// snapshot leaves it partial, so that its line shows the stage. Real time on
// purpose: the checkpoint reports the reader only once the main database's
// busy timeout (kMainBusyTimeoutMillis, 5 s) has run out, the case itself;
// each stage is a case of its own, so that the two waits can run side by
// side.
class RunServerCheckpointTest : public RunServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RunServerCheckpointTest, TheLastCheckpointNamesARestartOrAnExit) {
  const bool restarting = GetParam();
  start_copy_ = [](const std::vector<std::string>&) -> std::expected<int, std::string> { return 4242; };
  auto signals = std::make_shared<brellix::testing::ManualControlSignals>();
  Serving serving;
  ::testing::internal::CaptureStderr();
  auto result = start(signals, serving);
  ASSERT_TRUE(serving.restart);
  auto reader = persistence::open_main_database_file(dir_.path() / "main.sqlite");
  auto writer = persistence::open_main_database_file(dir_.path() / "main.sqlite");
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM users"));
  ASSERT_TRUE(writer->execute_batch("INSERT INTO audit_events (occurred_at, actor, action, target, outcome, "
                                    "details_json) VALUES ('t', 'a', 'b', 'c', 'd', '{}')"));
  if (restarting) {
    serving.restart->request();
  } else {
    signals->deliver();
  }
  // The busy timeout and the stop, with room for a loaded machine.
  const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reader->execute_batch("COMMIT"));
  ASSERT_TRUE(ended);
  (void)result.get();
  const std::string wanted = std::string("BRELLIX_MAIN_CHECKPOINT_DEGRADED stage=") +
                             (restarting ? "restart" : "exit") + " busy=1 log=";
  const std::string other = std::string("BRELLIX_MAIN_CHECKPOINT_DEGRADED stage=") + (restarting ? "exit" : "restart");
  EXPECT_NE(lines.find(wanted), std::string::npos) << lines;
  EXPECT_EQ(lines.find(other), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(Stages, RunServerCheckpointTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Restart" : "Exit"; });

TEST_F(RunServerTest, ARestartWithARestartExitCodeEndsWithThatCode) {
  ASSERT_TRUE(set_restart_exit_code(75));  // the code the option tests use as well
  bool started = false;
  start_copy_ = [&started](const std::vector<std::string>&) -> std::expected<int, std::string> {
    started = true;
    return 1;
  };
  Serving serving;
  ::testing::internal::CaptureStderr();
  auto result = start(std::make_shared<brellix::testing::ManualControlSignals>(), serving);
  ASSERT_TRUE(serving.restart);
  serving.restart->request();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.get(), 75);
  EXPECT_FALSE(started);
  EXPECT_NE(lines.find("BRELLIX_SELF_RESTART_DELEGATED exit_code=75\n"), std::string::npos) << lines;
  // The restart effects read the same cell.
  EXPECT_EQ(features::restart_exit_code(), 75);
  EXPECT_TRUE(platform::try_lock_data_root(dir_.path()));
}

TEST_F(RunServerTest, AnAdminAddressItMayNotUseOrCannotBindFallsBackToLoopback) {
  asio::io_context context;
  asio::ip::tcp::acceptor busy(context, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy_address = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  const std::uint16_t wildcard_port = testing::free_loopback_port();
  struct Case {
    std::string requested;
    std::string error_id;
    bool same_port;
  };
  const Case cases[] = {
      {busy_address, "admin_requested_bind_failed", false},
      {"0.0.0.0:" + std::to_string(wildcard_port), "admin_external_policy_rejected", true},
  };
  for (const auto& item : cases) {
    auto signals = std::make_shared<brellix::testing::ManualControlSignals>();
    Serving serving;
    ::testing::internal::CaptureStderr();
    auto result = start(signals, serving, std::nullopt, item.requested);
    signals->deliver();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(serving.admin_address.starts_with("127.0.0.1:")) << serving.admin_address;
    if (item.same_port) {
      EXPECT_EQ(serving.admin_address, "127.0.0.1:" + std::to_string(wildcard_port));
    }
    const std::string expected = R"({"canonicalOrigin":"http://)" + serving.admin_address + R"(","errorId":")" +
                                 item.error_id + R"(","manualRetry":true,"recoveryAddress":")" +
                                 serving.admin_address + R"(","requestedAddress":")" + item.requested +
                                 R"(","stage":"bind-admin","state":"degraded"})" + "\n";
    EXPECT_NE(lines.find(expected), std::string::npos) << lines;
  }
}

TEST_F(RunServerTest, ALockedDataRootFailsTheStart) {
  auto held = platform::try_lock_data_root(dir_.path());
  ASSERT_TRUE(held);
  ServeOptions options;
  options.data_root = dir_.path();
  options.admin_bind = settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), 0};
  RunServerEnvironment environment;
  environment.scheduler = &scheduler_;
  // The wait on a fake clock: every try's pause passes at once.
  std::chrono::steady_clock::time_point now{};
  int pauses = 0;
  environment.lock_wait = {[&now] { return now; }, [&](std::chrono::milliseconds pause) {
                             now += pause;
                             ++pauses;
                           }};
  ::testing::internal::CaptureStderr();
  auto code = scheduler_.block_on(run_server(options, environment));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  // It gave up only after its wait.
  EXPECT_GT(now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(4));
  EXPECT_GT(pauses, 0);
  EXPECT_TRUE(lines.starts_with(R"({"stage":"acquire-data-root-lock",)")) << lines;
}

// The built program as an operator runs it.
class ServerProcessTest : public ::testing::Test {
 protected:
  ServerProcessTest() : port_(testing::free_loopback_port()) {
    (void)testing::prepare_listener_database(dir_.path(), port_);
    auto folder = platform::executable_directory();
    program_ = folder.value() / ".." / "server" / "brellix-server";
  }

  int spawn(const std::filesystem::path& log) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = platform::spawn_child(
        {program_.string(), "serve", "--data-root", dir_.path().string(), "--admin-bind", "127.0.0.1:0"}, fd);
    ::close(fd);
    return pid.value_or(-1);
  }

  bool wait_accepting() {
    return brellix::testing::wait_until([this] { return connects(port_); }, std::chrono::seconds(10),
                                        std::chrono::milliseconds(50));
  }

  TempDir dir_;
  TempDir logs_;
  std::uint16_t port_;
  std::filesystem::path program_;
  testing::RebootCommandStandIn reboot_command_;
};

TEST_F(ServerProcessTest, StartsServesAndStopsOnSigterm) {
  ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
  const auto log = logs_.path() / "first.log";
  const int first = spawn(log);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(log);

  // A second server on the same data root gives up after its wait.
  const auto second_log = logs_.path() / "second.log";
  const int second = spawn(second_log);
  EXPECT_EQ(wait_exit(second), 1);
  EXPECT_TRUE(testing::read_file(second_log).starts_with(R"({"stage":"acquire-data-root-lock",)"))
      << testing::read_file(second_log);

  ASSERT_TRUE(wait_catching_sigterm(first));
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0) << testing::read_file(log);
  EXPECT_EQ(testing::read_file(log).find("BRELLIX_SHUTDOWN_DEGRADED"), std::string::npos) << testing::read_file(log);

  // Killed outright, it leaves nothing that stops the next start.
  const int third = spawn(logs_.path() / "third.log");
  ASSERT_TRUE(wait_accepting());
  ::kill(third, SIGKILL);
  EXPECT_EQ(wait_exit(third), 128 + SIGKILL);
  const auto fourth_log = logs_.path() / "fourth.log";
  const int fourth = spawn(fourth_log);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(fourth_log);
  ASSERT_TRUE(wait_catching_sigterm(fourth));
  ::kill(fourth, SIGTERM);
  EXPECT_EQ(wait_exit(fourth), 0) << testing::read_file(fourth_log);
}

TEST_F(ServerProcessTest, AStagedTolvaneImportIsAppliedAtTheNextStart) {
  ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
  auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
  ASSERT_TRUE(database);
  // What the apply route writes for a reviewed selection of settings and
  // channels.
  const import::FolderSnapshot files{
      {"config", testing::tolvane_text({"[Console]", "User=Operator"})},
      {"channels", testing::tolvane_text({"#imported topic 50 1 0 0 1 \"\" \"\" \"\""})}};
  const import::TargetSet targets{import::kTargetSettings, import::kTargetChannels};
  auto source = import::read_selected_source(files, targets, std::nullopt, 1'700'000'000);
  ASSERT_TRUE(source);
  auto plan = import::plan_import_against_target(*source, *database);
  ASSERT_TRUE(plan) << import::import_issue_json_text(plan.error());
  auto cipher = persistence::get_application_cipher(*database);
  ASSERT_TRUE(cipher);
  const import::RestartRequest request{import::kRestartRequestVersion, targets, std::nullopt, files, {},
                                       import::fingerprint_of_plan(*plan), "admin"};
  ASSERT_TRUE(import::write_staged_import_request(dir_.path(), request, *cipher));

  const auto log = logs_.path() / "staged.log";
  const int pid = spawn(log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(log);
  ASSERT_TRUE(wait_catching_sigterm(pid));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  const auto lines = testing::read_file(log);
  EXPECT_NE(lines.find("BRELLIX_TOLVANE_IMPORT_APPLIED backup_file=main-pre-import-"), std::string::npos) << lines;
  auto connection = persistence::open_main_database(*database);
  ASSERT_TRUE(connection);
  EXPECT_EQ(persistence::query_int64(*connection, "SELECT count(*) FROM registered_channels WHERE name = '#imported'")
                .value_or(-1),
            1);

  // A corrupt request is reported and recorded; the server starts.
  testing::write_file(import::restart_request_path(dir_.path()), "{not a request");
  const auto corrupt_log = logs_.path() / "corrupt.log";
  const int second = spawn(corrupt_log);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(corrupt_log);
  ASSERT_TRUE(wait_catching_sigterm(second));
  ::kill(second, SIGTERM);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_NE(testing::read_file(corrupt_log).find("BRELLIX_TOLVANE_IMPORT_FAILED report={\"error\":\"request-format\"}"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(import::restart_request_path(dir_.path())));
}

TEST_F(ServerProcessTest, StartUpFailuresAreOneJsonLine) {
  ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
  struct Ran {
    int code = -1;
    std::string err;
  };
  auto run = [&](std::vector<std::string> arguments, const std::string& name) {
    const auto log = logs_.path() / name;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    arguments.insert(arguments.begin(), {program_.string(), "serve"});
    auto pid = platform::spawn_child(arguments, fd);
    ::close(fd);
    Ran ran;
    if (pid) ran.code = wait_exit(*pid);
    ran.err = testing::read_file(log);
    return ran;
  };

  // A main.sqlite that is no database: the whole output is the one line.
  TempDir damaged;
  testing::write_file(damaged.path() / "main.sqlite", std::string(4096, 'x'));
  const Ran broken = run({"--data-root", damaged.path().string(), "--admin-bind", "127.0.0.1:0"}, "damaged.log");
  EXPECT_EQ(broken.code, 1);
  const std::string prefix =
      R"({"stage":"open-main-database","path":")" + (damaged.path() / "main.sqlite").string() +
      R"(","recovery":"restore a backup generation as main.sqlite (see the README); the file was left as it is",)"
      R"("source":"main.sqlite is not an SQLite database: )";
  EXPECT_TRUE(broken.err.starts_with(prefix)) << broken.err;
  EXPECT_TRUE(broken.err.ends_with("\"}\n")) << broken.err;
  EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
}

}  // namespace
}  // namespace brellix::entry

namespace brellix::entry {
namespace {

// The body of an HTTP answer (after the blank line).
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string admin_call(const std::string& address, const std::string& method, const std::string& path,
                       const std::string& body = {}) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://" + address + "\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return http_exchange(address, request);
}

// The first answer to a login that is an acknowledgement (3) or an error (0).
std::uint16_t open_nap_login(std::uint16_t port, const std::string& payload) {
  const int fd = listener::testing::connect_client(port);
  if (fd < 0) return 0xffff;
  listener::testing::send_all(fd, listener::testing::frame(2, payload));
  std::uint16_t type = 0xffff;
  while (auto frame = listener::testing::read_frame(fd)) {
    if (frame->type == 3 || frame->type == 0) {
      type = frame->type;
      break;
    }
  }
  ::close(fd);
  return type;
}

TEST_F(RunServerTest, AFreshServerGetsItsFirstAccountsAndBansThroughTheAdministration) {
  auto signals = std::make_shared<brellix::testing::ManualControlSignals>();
  std::string generated;
  {
    Serving serving;
    auto result = start(signals, serving, "/stop");
    ASSERT_FALSE(serving.admin_address.empty());
    const auto& address = serving.admin_address;

    const std::string elite = admin_call(address, "POST", "/api/v1/admin/users/registered",
                                         R"({"username":"chief","password":"chiefpass12","level":4})");
    EXPECT_TRUE(elite.starts_with("HTTP/1.1 201")) << elite;
    const std::string plain =
        admin_call(address, "POST", "/api/v1/admin/users/registered", R"({"username":"plain","level":1})");
    ASSERT_TRUE(plain.starts_with("HTTP/1.1 201")) << plain;
    generated = nlohmann::json::parse(body_of(plain))["generatedPassword"].get<std::string>();
    EXPECT_EQ(generated.size(), 12u);
    EXPECT_TRUE(admin_call(address, "POST", "/api/v1/admin/users/registered",
                           R"({"username":"victim","password":"victimpass1","level":1})")
                    .starts_with("HTTP/1.1 201"));

    EXPECT_EQ(open_nap_login(port_, "chief chiefpass12 6699 \"test-client 1.0\" 3"), 3);
    EXPECT_EQ(open_nap_login(port_, "plain " + generated + " 6699 \"test-client 1.0\" 3"), 3);
    const std::string online = admin_call(address, "GET", "/api/v1/admin/users/online");
    EXPECT_TRUE(online.starts_with("HTTP/1.1 200")) << online;

    // A disconnect action closes a session that stays connected.
    const int fd = listener::testing::connect_client(port_);
    listener::testing::send_all(fd, listener::testing::frame(2, "chief chiefpass12 6699 \"test-client 1.0\" 3"));
    std::optional<listener::testing::ReadFrame> acknowledged;
    do {
      acknowledged = listener::testing::read_frame(fd);
    } while (acknowledged && acknowledged->type != 3 && acknowledged->type != 0);
    ASSERT_TRUE(acknowledged && acknowledged->type == 3);
    // The Elite registers a third account over OpenNap (10200), which then
    // logs in.
    listener::testing::send_all(fd, listener::testing::frame(10200, "third thirdpass12 nomail 1"));
    std::string registered;
    (void)brellix::testing::wait_until(
        [&] {
          registered = body_of(admin_call(address, "GET", "/api/v1/admin/users/registered"));
          return registered.find("\"third\"") != std::string::npos;
        },
        brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(20));
    EXPECT_NE(registered.find("\"third\""), std::string::npos) << registered;
    EXPECT_EQ(open_nap_login(port_, "third thirdpass12 6699 \"test-client 1.0\" 3"), 3);
    const std::string listed = body_of(admin_call(address, "GET", "/api/v1/admin/users/online"));
    EXPECT_NE(listed.find(R"("name":"chief")"), std::string::npos) << listed;
    const std::string kicked = admin_call(address, "POST", "/api/v1/admin/users/online/actions",
                                          R"({"action":"disconnect","names":["chief"]})");
    EXPECT_EQ(body_of(kicked), R"({"results":[{"name":"chief","result":"ok"}]})") << kicked;
    while (listener::testing::read_frame(fd)) {
    }
    EXPECT_TRUE(listener::testing::closed_by_peer(fd));
    ::close(fd);

    const std::string banned =
        admin_call(address, "POST", "/api/v1/admin/bans", R"({"username":"victim","reason":"testing"})");
    EXPECT_TRUE(banned.starts_with("HTTP/1.1 201")) << banned;
    EXPECT_EQ(open_nap_login(port_, "victim victimpass1 6699 \"test-client 1.0\" 3"), 0);

    EXPECT_TRUE(admin_call(address, "POST", "/stop").starts_with("HTTP/1.1 204"));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
  }
  // After a restart the accounts and the ban are kept.
  Serving serving;
  auto result = start(signals, serving, "/stop");
  ASSERT_FALSE(serving.admin_address.empty());
  const auto users = nlohmann::json::parse(body_of(admin_call(serving.admin_address, "GET", "/api/v1/admin/users/registered")));
  EXPECT_EQ(users["totalCount"], 4);
  const auto bans = nlohmann::json::parse(body_of(admin_call(serving.admin_address, "GET", "/api/v1/admin/bans")));
  EXPECT_EQ(bans["totalCount"], 1);
  EXPECT_EQ(open_nap_login(port_, "plain " + generated + " 6699 \"test-client 1.0\" 3"), 3);
  EXPECT_TRUE(admin_call(serving.admin_address, "POST", "/stop").starts_with("HTTP/1.1 204"));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}


// A notification area that remembers what the icon showed and asks to exit
// when told to, confirming with whatever detail it was shown.
class RecordingArea final : public tray::NotificationArea {
 public:
  std::uint32_t small_icon_metric() override { return 16; }
  bool add(const tray::TrayPicture&, const std::string& tooltip) override { return note(tooltip); }
  bool modify(const tray::TrayPicture&, const std::string& tooltip) override { return note(tooltip); }
  void show_balloon(const tray::Balloon&) override {}
  void remove() override {}
  std::optional<tray::TrayEvent> take_event() override {
    std::lock_guard lock(mutex_);
    if (!exit_asked_) return std::nullopt;
    exit_asked_ = false;
    return tray::TrayEvent::Exit;
  }
  bool confirm(const std::string&, const std::string& detail, const std::string&) override {
    std::lock_guard lock(mutex_);
    confirmed_detail_ = detail;
    changed_.notify_all();
    return true;
  }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }

  bool wait_for_tooltip(const std::string& wanted) { return wait_for_one_of({wanted}).has_value(); }
  // The index of the first of `wanted` that the tooltip shows within the
  // wait, or none.
  std::optional<std::size_t> wait_for_one_of(const std::vector<std::string>& wanted) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> shown;
    (void)changed_.wait_for(lock, std::chrono::seconds(3), [&] {
      for (std::size_t i = 0; i < wanted.size() && !shown; ++i) {
        if (tooltip_ == wanted[i]) shown = i;
      }
      return shown.has_value();
    });
    return shown;
  }
  void ask_exit() {
    std::lock_guard lock(mutex_);
    exit_asked_ = true;
  }
  std::string confirmed_detail() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !confirmed_detail_.empty(); });
    return confirmed_detail_;
  }

 private:
  bool note(const std::string& tooltip) {
    std::lock_guard lock(mutex_);
    tooltip_ = tooltip;
    changed_.notify_all();
    return true;
  }
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::string tooltip_;
  std::string confirmed_detail_;
  bool exit_asked_ = false;
};

TEST_F(RunServerTest, TheIconCountsTheUsersOnlineAndTheExitNamesThem) {
  {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(testing::register_test_account(*database, "iconuser", "iconpass12", 1));
  }
  auto area = std::make_shared<RecordingArea>();
  notification_area_ = area;
  auto signals = std::make_shared<brellix::testing::ManualControlSignals>();
  Serving serving;
  auto result = start(signals, serving);
  ASSERT_FALSE(serving.admin_address.empty());
  const std::string language = texts::resolve_ui_locale();
  // The operator console's user may already count as online.
  std::vector<std::string> counts;
  for (std::uint64_t count = 0; count < 3; ++count) counts.push_back(tray::tray_tooltip_text(language, count, std::nullopt));
  const std::optional<std::uint64_t> before = area->wait_for_one_of(counts);
  ASSERT_TRUE(before);

  const int fd = listener::testing::connect_client(port_);
  ASSERT_GE(fd, 0);
  listener::testing::send_all(fd, listener::testing::frame(2, "iconuser iconpass12 6699 \"test-client 1.0\" 3"));
  std::optional<std::uint16_t> answer;
  while (auto frame = listener::testing::read_frame(fd)) {
    if (frame->type == 3 || frame->type == 0) {
      answer = frame->type;
      break;
    }
  }
  EXPECT_EQ(answer, std::optional<std::uint16_t>(3));
  EXPECT_TRUE(area->wait_for_tooltip(tray::tray_tooltip_text(language, *before + 1, std::nullopt)));

  // The exit asks first, naming the one user it would disconnect.
  area->ask_exit();
  EXPECT_EQ(area->confirmed_detail(),
            texts::render_ui_text(language, texts::UiTextKey::TrayExitDetail, {{"count", "1"}}));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace brellix::entry
