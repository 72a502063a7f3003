// The fixture of the tests that run `brellix-server serve` as a child
// process and talk to it over loopback TCP: a client that reads frames with
// a time limit, the data root prepared through the stores (a free port, a
// short share settle time, the channel "#lobby" and the Elite "boss"), and
// the child processes killed when a test leaves them running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channels/channel_operations.h"
#include "platform/system.h"
#include "server/bootstrap/service_fixture.h"
#include "testkit/server_process.h"
#include "support/password_hash.h"
#include "settings/store/admin_access.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::testing {

// One client connection that reads frames with a time limit.
class ServeClient {
 public:
  explicit ServeClient(std::uint16_t port) : socket_(context_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(std::uint16_t type, std::string_view payload) { write_frame(socket_, type, payload); }

  // Frames up to and including the first that `wanted` accepts; the last
  // one is the match, or the list ends without one after `limit`.
  std::vector<ClientFrame> read_until(const std::function<bool(const ClientFrame&)>& wanted,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using Clock = std::chrono::steady_clock;
    std::vector<ClientFrame> frames;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
      frames.push_back(read_frame(socket_));
      if (wanted(frames.back())) {
        matched_ = true;
        return frames;
      }
    }
    matched_ = false;
    return frames;
  }
  // The first frame of that type, or none within the limit.
  std::optional<ClientFrame> read_type(std::uint16_t type,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto frames = read_until([type](const ClientFrame& frame) { return frame.type == type; }, limit);
    if (!matched_) return std::nullopt;
    return frames.back();
  }
  // Everything that arrives within `quiet`.
  std::vector<ClientFrame> drain(std::chrono::milliseconds quiet) {
    return read_until([](const ClientFrame&) { return false; }, quiet);
  }
  // The greeting of a login just sent: the frames up to its answer, which a
  // registered name's password hash may hold back for a while on a loaded
  // or sanitized build, then, after an acknowledgement, what follows within
  // `rest` (the MOTD burst and the login notice). Stops at an error frame.
  std::vector<ClientFrame> read_greeting(std::chrono::milliseconds rest = std::chrono::seconds(2)) {
    auto frames = read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; }, std::chrono::seconds(60));
    if (!matched_ || frames.back().type == 0) return frames;
    auto more = read_until([](const ClientFrame& f) { return f.type == 0; }, rest);
    frames.insert(frames.end(), more.begin(), more.end());
    return frames;
  }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  bool matched_ = false;
};

inline bool is_login_answer(const ClientFrame& frame) { return frame.type == 3 || frame.type == 0; }

// The fields of a payload: blank-separated words, a double-quoted field
// kept whole without its quotes.
inline std::vector<std::string> fields_of(std::string_view payload) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < payload.size()) {
    if (payload[at] == ' ') {
      ++at;
    } else if (payload[at] == '"') {
      const auto end = payload.find('"', at + 1);
      fields.emplace_back(payload.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
      at = end == std::string_view::npos ? payload.size() : end + 1;
    } else {
      const auto end = std::min(payload.find(' ', at), payload.size());
      fields.emplace_back(payload.substr(at, end - at));
      at = end;
    }
  }
  return fields;
}

inline std::string describe(const std::vector<ClientFrame>& frames) {
  std::string text;
  for (const auto& frame : frames) text += std::to_string(frame.type) + " " + frame.payload + "\n";
  return text;
}

// Registers an account through the Elite's session (10200, "nick password
// ...") and waits for the notice that tells the Elite it is stored, so that
// a login under the name that follows cannot run ahead of the store. The
// notice comes in the server's protocol language: English, or Japanese in
// CP932 ("\"nick\"のアカウントを登録しました"); a notice in neither is
// waited for until the read's limit and fails.
inline ::testing::AssertionResult registered(ServeClient& elite, const std::string& registration) {
  const std::string nick = registration.substr(0, registration.find(' '));
  elite.send(10200, registration);
  const std::string english = "registered an account for \"" + nick + "\"";
  const std::string japanese = "\"" + nick + "\"" +
                               "\x82\xCC\x83\x41\x83\x4A\x83\x45\x83\x93\x83\x67\x82\xF0\x93\x6F\x98\x5E\x82\xB5\x82\xDC\x82\xB5\x82\xBD";
  const auto is_notice = [&](const ClientFrame& f) {
    return f.type == 404 &&
           (f.payload.find(english) != std::string::npos || f.payload.find(japanese) != std::string::npos);
  };
  auto told = elite.read_until(is_notice);
  if (told.empty() || !is_notice(told.back())) {
    return ::testing::AssertionFailure() << "no notice of the registration of " << nick << ":\n" << describe(told);
  }
  return ::testing::AssertionSuccess();
}

class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = platform::executable_directory();
    ASSERT_TRUE(folder);
    program_ = *folder / ".." / "server" / "brellix-server";
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
    root_ = dir_.path() / "root";
    // The servers of this test keep their per-run folders under a temporary
    // folder of their own: a server's start-up removes the folders of dead
    // runs it finds, and another test's server must not take this test's.
    if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = saved;
    const auto temp = dir_.path() / "tmp";
    std::filesystem::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
  }

  int run(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = platform::spawn_child(argv, fd);
    ::close(fd);
    return pid.value_or(-1);
  }
  // How a child run to its end ended: its exit code, or -1 when it still
  // ran after its limit and was killed (a start that should have been
  // refused and serves instead), and what it wrote.
  struct Ended {
    int code = -1;
    std::string err;
  };
  static int exit_within(int pid, std::chrono::seconds limit) {
    int status = 0;
    int ended = 0;
    (void)wait_until(
        [&] {
          ended = ::waitpid(pid, &status, WNOHANG);
          return ended != 0;
        },
        limit, std::chrono::milliseconds(50));
    if (ended == pid) return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (ended < 0) return -1;
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    return -1;
  }
  // Runs `argv` (the program or a command around it) to its end, writing
  // to `name` among the test's logs.
  Ended command_to_end(const std::vector<std::string>& argv, const std::string& name,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto log = logs_.path() / name;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = platform::spawn_child(argv, fd);
    ::close(fd);
    Ended ran;
    if (pid) ran.code = exit_within(*pid, limit);
    ran.err = read_file(log);
    return ran;
  }
  int serve(const std::filesystem::path& log) {
    const int pid = run({"serve", "--data-root", root_.string(), "--admin-bind", "127.0.0.1:0"}, log);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  // The server with its administration on `admin_port` and the shutdown
  // route "/stop"; waits (a bounded time) until that port accepts.
  int serve_admin(std::uint16_t admin_port, const std::filesystem::path& log) {
    log_ = log;
    const int pid = run({"serve", "--data-root", root_.string(), "--admin-bind",
                         "127.0.0.1:" + std::to_string(admin_port), "--shutdown-path", "/stop"},
                        log);
    if (pid > 0) children_.push_back(pid);
    (void)wait_until([admin_port] { return connects(admin_port); }, std::chrono::seconds(15),
                     std::chrono::milliseconds(50));
    return pid;
  }
  // Stops the test's server with SIGTERM once it handles the signal; it
  // must end with 0.
  void stop_server(int server) {
    ASSERT_TRUE(wait_catching_sigterm(server));
    ::kill(server, SIGTERM);
    EXPECT_EQ(wait_exit(server), 0) << server_log();
  }
  // What the server writing to `log_` has written so far.
  std::string server_log() const { return log_.empty() ? std::string() : read_file(log_); }
  // Logs the client in; a refusal names the login, the frames it got and
  // the server's log.
  ::testing::AssertionResult logged_in(ServeClient& client, const std::string& login) {
    client.send(2, login);
    auto answer = client.read_until(is_login_answer);
    if (answer.empty() || answer.back().type != 3) {
      return ::testing::AssertionFailure() << login << " was not accepted:\n" << describe(answer) << server_log();
    }
    return ::testing::AssertionSuccess();
  }

  // A server a failed step left running is killed with the test.
  void TearDown() override {
    for (int pid : children_) {
      if (::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
      }
    }
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  bool wait_accepting() {
    return wait_until([this] { return connects(port_); }, std::chrono::seconds(15), std::chrono::milliseconds(50));
  }
  // Why no private network namespace (`unshare -rn`) can be made here; none
  // when one can.
  std::optional<std::string> no_private_namespace() {
    const auto unshare_log = logs_.path() / "unshare.log";
    std::vector<std::string> argv{"/usr/bin/env", "unshare", "-rn", "sh", "-c", "ip link set lo up"};
    const int fd = ::open(unshare_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = platform::spawn_child(argv, fd);
    ::close(fd);
    if (pid && wait_exit(*pid) == 0) return std::nullopt;
    return "no private network namespace: " + read_file(unshare_log);
  }

  // `init`, then the listener on a free loopback port, a short share settle
  // time and what `adjust` changes, the channel "#lobby" and the Elite
  // "boss", all through the stores.
  void prepare_data_root(const std::function<void(settings::OpenNapSettings&)>& adjust = {}) {
    const auto init_log = logs_.path() / "init.log";
    const int init = run({"init", "--data-dir", root_.string()}, init_log);
    ASSERT_EQ(wait_exit(init), 0) << read_file(init_log);
    port_ = free_loopback_port();
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    auto record = settings::load_or_bootstrap_settings_snapshot(*database, "e2e.example");
    ASSERT_TRUE(record);
    auto changed = settings::clone_settings_snapshot(record->settings);
    changed.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), port_}};
    changed.listen_ipv6 = false;
    changed.force_enter.share_settle_secs = 1;
    if (adjust) adjust(changed);
    ASSERT_TRUE(settings::write_settings_snapshot(*database, record->revision, changed, "test"));

    auto channels = channels::start_channel_context(*database, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(channels);
    channels::ChannelDefinitionRequest lobby;
    lobby.name = "#lobby";
    lobby.topic = "welcome";
    ASSERT_TRUE(channels::save_channel_definition(*channels, lobby, true));

    ASSERT_TRUE(register_test_account(*database, "boss", "bosspass1", 4));
  }

  // Stores the administrator "operator" with the password "operator-pass"
  // in the data root, reachable as the exposure says.
  void store_operator_credential(settings::AdminExposure exposure) {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    auto hash = support::hash_password("operator-pass");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(settings::replace_admin_credentials(*database, {true, exposure},
                                                    settings::StoredAdminCredential{"operator", *hash}, "test"));
  }

  TempDir dir_;
  TempDir logs_;
  std::filesystem::path program_;
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  // The log the test's server writes, for the failure messages.
  std::filesystem::path log_;
  std::vector<int> children_;
  std::optional<std::string> saved_tmpdir_;
  RebootCommandStandIn reboot_command_;
};

}  // namespace brellix::testing
