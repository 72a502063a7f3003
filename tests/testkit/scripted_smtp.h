// A one-connection SMTP peer on a loopback port for tests: it sends its
// greeting, answers each command by its verb from a script (any verb not in
// the script gets "250 OK") and records the lines it received. After a 354
// answer to DATA the message's lines go unanswered until its closing ".",
// whose answer is the script's "." entry. It serves
// one client and then closes. Plain text only. Runs on a thread of its own;
// read `received` after the client is done.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brellix::testing {

// The script's key for the line that answers a 334 challenge.
inline constexpr char kCredentials[] = "<credentials>";

class ScriptedSmtpServer {
 public:
  // `greeting` and the replies are whole reply texts, lines ended by CRLF
  // added here; a multi-line reply separates its lines with "\n".
  ScriptedSmtpServer(std::string greeting, std::map<std::string, std::string> replies);
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The command lines received so far, without their CRLF.
  std::vector<std::string> received() const;

 private:
  void serve();

  std::string greeting_;
  std::map<std::string, std::string> replies_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards received_
  std::vector<std::string> received_;
  std::thread thread_;
};

// A loopback port on which nothing listens: a connection to it is refused
// for as long as the test process runs (held by free_loopback_port, never
// listening), where a port bound and released could meanwhile be taken by
// another test's listener and answer.
std::uint16_t closed_loopback_port();

}  // namespace brellix::testing
