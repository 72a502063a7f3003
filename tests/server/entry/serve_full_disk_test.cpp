// The built server with its data root on a small tmpfs of a mount namespace
// of its own (`unshare -rm`), filled by a file the test writes once the
// server runs: a registered user still logs in, an Elite's registration
// (10200) and offline message (10502) are answered as not kept while its
// session goes on, and once the file is gone the same writes are stored
// without a restart.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::entry {
namespace {

using testing::ClientFrame;
using testing::describe;
using Client = testing::ServeClient;

constexpr std::string_view kNotKept = "This server operation is currently unavailable.";

class ServeFullDiskTest : public testing::ServeFixture {
 protected:
  // Why no private mount namespace with a tmpfs can be made here; none when
  // one can.
  std::optional<std::string> no_private_tmpfs() {
    const auto probe = dir_.path() / "probe";
    std::filesystem::create_directories(probe);
    const auto log = logs_.path() / "unshare.log";
    std::vector<std::string> argv{"/usr/bin/env", "unshare", "-rm", "sh", "-c",
                                  "mount -t tmpfs -o size=1m tmpfs \"$1\"", "sh", probe.string()};
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = platform::spawn_child(argv, fd);
    ::close(fd);
    if (pid && testing::wait_exit(*pid) == 0) return std::nullopt;
    return "no tmpfs in a private mount namespace: " + testing::read_file(log);
  }

  // The prepared data root copied onto a fresh tmpfs of `megabytes` at
  // `disk_`, and the server started on it; its pid, which is the pid of the
  // namespace's first process as well (each step execs the next).
  int serve_on_tmpfs(int megabytes) {
    disk_ = dir_.path() / "disk";
    std::filesystem::create_directories(disk_);
    log_ = logs_.path() / "serve.log";
    const std::string script =
        "mount -t tmpfs -o size=\"$1\"m tmpfs \"$2\" || exit 9\n"
        "cp -a \"$3\" \"$2/root\" || exit 9\n"
        "exec \"$4\" serve --data-root \"$2/root\" --admin-bind 127.0.0.1:0\n";
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto spawned = platform::spawn_child({"/usr/bin/env", "unshare", "-rm", "sh", "-c", script, "sh",
                                          std::to_string(megabytes), disk_.string(), root_.string(), program_.string()},
                                         fd);
    ::close(fd);
    if (!spawned) return -1;
    children_.push_back(*spawned);
    return *spawned;
  }

  // The tmpfs as the server sees it, reached through its root.
  std::filesystem::path seen_disk(int server) const {
    return std::filesystem::path("/proc") / std::to_string(server) / "root" / disk_.relative_path();
  }

  // Writes the filler until the tmpfs has no byte left; false when it
  // cannot be written at all or ends for another reason than a full disk.
  ::testing::AssertionResult fill(int server) {
    filler_ = seen_disk(server) / "filler";
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << filler_ << ": " << std::strerror(errno);
    std::vector<char> block(1 << 20, 'f');
    int error = 0;
    for (std::size_t size = block.size(); size > 0 && error == 0; size /= 2) {
      while (true) {
        if (::write(fd, block.data(), size) >= 0) continue;
        if (errno != ENOSPC) error = errno;
        break;
      }
    }
    ::close(fd);
    if (error != 0) return ::testing::AssertionFailure() << "filling ended with " << std::strerror(error);
    return ::testing::AssertionSuccess();
  }

  void free_space() { ASSERT_TRUE(std::filesystem::remove(filler_)) << filler_; }

  std::filesystem::path disk_;
  std::filesystem::path filler_;
};

// The frames up to the first that `wanted` accepts; a closed connection is
// a failure that names the step.
std::vector<ClientFrame> read_until(Client& client, const std::function<bool(const ClientFrame&)>& wanted,
                                    std::string_view step) {
  try {
    return client.read_until(wanted);
  } catch (const std::exception& closed) {
    ADD_FAILURE() << step << ": the connection ended (" << closed.what() << ")";
    return {};
  }
}

bool is_not_kept_notice(const ClientFrame& f) { return f.type == 404 && f.payload == kNotKept; }
bool is_not_kept_from_msgserv(const ClientFrame& f) {
  return f.type == 205 && f.payload == "MsgServ " + std::string(kNotKept);
}

TEST_F(ServeFullDiskTest, WritesOnAFullDiskAreAnsweredAndTheSessionsGoOn) {
  if (auto missing = no_private_tmpfs()) GTEST_SKIP() << *missing;
  prepare_data_root([](settings::OpenNapSettings& s) { s.protocol_locale = settings::ProtocolLocale::En; });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(testing::register_test_account(*database, "carol", "carolpass1", 1));
  }
  const int server = serve_on_tmpfs(64);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  (void)boss.drain(std::chrono::milliseconds(300));  // the login's notices

  ASSERT_TRUE(fill(server)) << server_log();

  // The login's record of the address and time cannot be stored: one line,
  // and the login goes through.
  Client carol(port_);
  ::testing::AssertionResult carol_in = ::testing::AssertionFailure() << "carol's connection ended";
  try {
    carol_in = logged_in(carol, "carol carolpass1 6700 \"e2e-client 1.0\" 3");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(carol_in) << server_log();
  (void)brellix::testing::wait_until(
      [&] { return server_log().find("BRELLIX_LOGIN_RECORD_DEGRADED user=carol") != std::string::npos; },
      std::chrono::seconds(2), std::chrono::milliseconds(20));
  EXPECT_NE(server_log().find("BRELLIX_LOGIN_RECORD_DEGRADED user=carol"), std::string::npos) << server_log();
  EXPECT_EQ(server_log().find("BRELLIX_LOGIN_ABORTED"), std::string::npos) << server_log();

  // The Elite's registration and offline message are each answered as not
  // kept, and its session answers the next command.
  boss.send(10200, "dave davepass1 user");
  auto registration = read_until(boss, is_not_kept_notice, "registration");
  ASSERT_FALSE(registration.empty()) << server_log();
  EXPECT_TRUE(is_not_kept_notice(registration.back())) << describe(registration) << server_log();
  boss.send(10502, "ghost hello there");
  auto message = read_until(boss, is_not_kept_from_msgserv, "offline message");
  ASSERT_FALSE(message.empty()) << server_log();
  EXPECT_TRUE(is_not_kept_from_msgserv(message.back())) << describe(message) << server_log();
  boss.send(603, "carol");
  auto whois = read_until(boss, [](const ClientFrame& f) { return f.type == 604; }, "whois");
  EXPECT_TRUE(!whois.empty() && whois.back().type == 604) << describe(whois) << server_log();

  // With the space back, the same writes are stored by the same server.
  free_space();
  EXPECT_TRUE(testing::registered(boss, "dave davepass1 user")) << server_log();
  boss.send(10502, "ghost hello there");
  auto stored = read_until(
      boss, [](const ClientFrame& f) { return f.type == 205 && f.payload.starts_with("MsgServ "); }, "stored message");
  ASSERT_FALSE(stored.empty()) << server_log();
  EXPECT_EQ(stored.back().payload, "MsgServ Message stored.") << describe(stored);
  Client dave(port_);
  EXPECT_TRUE(logged_in(dave, "dave davepass1 6701 \"e2e-client 1.0\" 3"));

  stop_server(server);
}

}  // namespace
}  // namespace brellix::entry
