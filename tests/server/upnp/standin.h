// Stand-ins for a gateway on real sockets: an HTTP server on 127.0.0.1 whose
// answers are scripted per path, and an SSDP responder that joins the SSDP
// group on loopback. Each runs on a thread of its own until destroyed; the
// log and the scripts are guarded by one mutex.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brellix::upnp {

class HttpStandIn {
 public:
  // The raw answer to a request (its head and body), or none to stay silent.
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;

  HttpStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStandIn() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(std::string path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[std::move(path)] = std::move(answer);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

  static std::string reply(int status, const std::string& body, const std::string& headers = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      std::string request = read_request(client);
      const auto space = request.find(' ');
      const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
      }
      std::optional<std::string> raw = answer ? answer(request) : std::optional(reply(404, ""));
      if (raw) {
        std::size_t sent = 0;
        while (sent < raw->size()) {
          const auto n = ::send(client, raw->data() + sent, raw->size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      } else {
        // Silent: hold the connection until the client gives up.
        char byte;
        pollfd wait{client, POLLIN, 0};
        while (!stopping_ && ::poll(&wait, 1, 50) == 0) {
        }
        (void)::recv(client, &byte, 1, MSG_DONTWAIT);
      }
      ::close(client);
    }
  }
  static std::string read_request(int client) {
    std::string text;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (text.size() < wanted) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 2000) <= 0) break;
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      const auto head_end = text.find("\r\n\r\n");
      if (head_end != std::string::npos && wanted == std::string::npos) {
        std::size_t length = 0;
        const auto at = text.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(text.substr(at + 16));
        wanted = head_end + 4 + length;
      }
    }
    return text;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Answers every M-SEARCH with `replies` (none: silent), after sending
// `noise` datagrams that carry no location.
class SsdpStandIn {
 public:
  SsdpStandIn(std::vector<std::string> replies, int noise = 0) : replies_(std::move(replies)), noise_(noise) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1900);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, "127.0.0.1", &group.imr_interface);
    joined_ = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~SsdpStandIn() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ready() const { return bound_ && joined_; }
  int searches() const { return searches_.load(); }

 private:
  void serve() {
    char buffer[2048];
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)).find("M-SEARCH") != 0) continue;
      ++searches_;
      for (int i = 0; i < noise_; ++i) {
        const std::string junk = "HTTP/1.1 200 OK\r\nST: noise\r\n\r\n";
        ::sendto(fd_, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        // Real time on purpose: a slow gateway whose noise outlasts the
        // client's own wait for an answer (60 ms per datagram).
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
      for (const auto& reply : replies_) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  bool joined_ = false;
  std::vector<std::string> replies_;
  int noise_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> searches_{0};
  std::thread thread_;
};

}  // namespace brellix::upnp
