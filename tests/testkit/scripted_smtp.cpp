#include "testkit/scripted_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "testkit/loopback_port.h"

namespace brellix::testing {
namespace {

int bound_loopback_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool send_reply(int fd, const std::string& reply) {
  std::string wire;
  for (char c : reply) wire += c == '\n' ? std::string("\r\n") : std::string(1, c);
  wire += "\r\n";
  return ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

std::string verb_of(const std::string& line) {
  std::string verb;
  for (char c : line) {
    if (c == ' ') break;
    verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return verb;
}

}  // namespace

ScriptedSmtpServer::ScriptedSmtpServer(std::string greeting, std::map<std::string, std::string> replies)
    : greeting_(std::move(greeting)), replies_(std::move(replies)) {
  listener_ = bound_loopback_socket(port_);
  if (listener_ >= 0 && ::listen(listener_, 1) == 0) thread_ = std::thread([this] { serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::vector<std::string> ScriptedSmtpServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ScriptedSmtpServer::serve() {
  pollfd waiting{listener_, POLLIN, 0};
  if (::poll(&waiting, 1, 10000) != 1 || !(waiting.revents & POLLIN)) return;
  const int fd = ::accept(listener_, nullptr, nullptr);
  if (fd < 0) return;
  std::string buffer;
  bool challenged = false;
  bool in_data = false;
  bool open = send_reply(fd, greeting_);
  while (open) {
    const auto end = buffer.find("\r\n");
    if (end == std::string::npos) {
      pollfd reading{fd, POLLIN, 0};
      char chunk[512];
      const ssize_t n = ::poll(&reading, 1, 10000) == 1 ? ::recv(fd, chunk, sizeof chunk, 0) : -1;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(line);
    }
    // The message's lines get no answer; its closing "." does.
    if (in_data && line != ".") continue;
    in_data = false;
    // The line after a 334 challenge carries credentials, not a command.
    const std::string verb = challenged ? std::string(kCredentials) : line == "." ? std::string(".") : verb_of(line);
    const auto scripted = replies_.find(verb);
    const std::string reply =
        scripted != replies_.end() ? scripted->second : std::string(verb == "QUIT" ? "221 bye" : "250 OK");
    challenged = reply.starts_with("334");
    in_data = verb == "DATA" && reply.starts_with("354");
    open = send_reply(fd, reply);
    if (verb == "QUIT") break;
  }
  ::close(fd);
}

std::uint16_t closed_loopback_port() { return free_loopback_port(); }

}  // namespace brellix::testing
