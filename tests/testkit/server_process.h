// Helpers for the tests that run the built program as a child process: a
// loopback connection probe, the wait for the child's termination watcher
// (SIGTERM caught), its exit status as a shell reports it, and the stand-in
// for the host's reboot command.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::testing {

// While it lives, every server the test starts runs `program` in place of
// the host's reboot command (the tests run as root on shared machines: none
// may ever reboot one). /bin/false answers every reboot as refused; a test
// of the reboot names a program of its own.
class RebootCommandStandIn {
 public:
  static constexpr const char* kVariable = "BRELLIX_TEST_REBOOT_COMMAND";
  explicit RebootCommandStandIn(const std::string& program = "/bin/false") {
    if (const char* saved = std::getenv(kVariable)) saved_ = saved;
    use(program);
  }
  RebootCommandStandIn(const RebootCommandStandIn&) = delete;
  RebootCommandStandIn& operator=(const RebootCommandStandIn&) = delete;
  ~RebootCommandStandIn() {
    if (saved_) {
      ::setenv(kVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  void use(const std::string& program) { ::setenv(kVariable, program.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

inline bool connects(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

// Whether the process catches SIGTERM yet (its termination watcher runs).
inline bool wait_catching_sigterm(int pid) {
  return wait_until(
      [pid] {
        const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find("SigCgt:");
        return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & (1ULL << (SIGTERM - 1)));
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
}

// The exit code, or 128 + the signal that ended it.
inline int wait_exit(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace brellix::testing
