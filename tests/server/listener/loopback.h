// Loopback fixtures of the listener tests: a scheduler, plain blocking
// clients on real sockets, frame helpers, a recording session runner and a
// recording command executor.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "listener/classify.h"
#include "listener/connection_context.h"
#include "listener/sockets.h"
#include "open_nap_tls/tls_stream.h"
#include "runtime/scheduler.h"

namespace brellix::listener::testing {

inline settings::SocketEndpoint loopback(std::uint16_t port = 0) {
  return settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), port};
}

inline std::uint16_t port_of(const Acceptor& acceptor) { return acceptor.local_endpoint().port(); }

// A blocking client socket with a 5-second receive limit; -1 on failure.
inline int connect_client(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline std::string frame(std::uint16_t type, std::string_view payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(payload.size() & 0xff));
  bytes.push_back(static_cast<char>(payload.size() >> 8));
  bytes.push_back(static_cast<char>(type & 0xff));
  bytes.push_back(static_cast<char>(type >> 8));
  bytes.append(payload);
  return bytes;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

inline bool recv_exact(int fd, char* into, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

struct ReadFrame {
  std::uint16_t type = 0;
  std::string payload;
};

inline std::optional<ReadFrame> read_frame(int fd) {
  char header[4];
  if (!recv_exact(fd, header, 4)) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(header[0]) | (static_cast<unsigned char>(header[1]) << 8);
  ReadFrame frame;
  frame.type = static_cast<std::uint16_t>(static_cast<unsigned char>(header[2]) |
                                          (static_cast<unsigned char>(header[3]) << 8));
  frame.payload.resize(length);
  if (length > 0 && !recv_exact(fd, frame.payload.data(), length)) return std::nullopt;
  return frame;
}

// True when the peer closed (or reset) without sending anything more.
inline bool closed_by_peer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// What the session runner was handed.
struct Handoff {
  std::optional<session::NegotiatedCapabilities> capabilities;
  bool has_deadline = false;
  std::optional<std::vector<std::uint8_t>> already_read;
  bool tls = false;
  // The operation log the session was given, by identity.
  const void* operation_log = nullptr;
};

// Records each hand-off; writes `greeting` through the stream first, when set.
class RecordingRunner final : public ClientSessionRunner {
 public:
  runtime::Awaitable<session::SessionCloseReason> run(session::ConnectionHandoff handoff) override {
    Handoff seen;
    seen.capabilities = handoff.capabilities;
    seen.has_deadline = handoff.login_deadline.has_value();
    seen.already_read = handoff.already_read;
    seen.tls = dynamic_cast<open_nap_tls::ServerTlsStream*>(handoff.stream.get()) != nullptr;
    seen.operation_log = handoff.services->operation_log.get();
    if (!greeting.empty()) {
      auto [done_tx, done_rx] = runtime::make_oneshot<bool>();
      auto shared_done = std::make_shared<runtime::OneshotSender<bool>>(std::move(done_tx));
      handoff.stream->start_write(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(greeting.data()), greeting.size()),
          [shared_done](const boost::system::error_code&, std::size_t) { (void)shared_done->send(true); });
      auto wait = done_rx.receive();
      (void)co_await std::move(wait);
    }
    {
      std::lock_guard lock(mutex);
      handoffs.push_back(std::move(seen));
    }
    if (throw_inside) throw std::runtime_error("runner failed");
    handoff.stream->close();
    co_return session::close::PeerClosed;
  }

  std::vector<Handoff> taken() {
    std::lock_guard lock(mutex);
    return handoffs;
  }

  std::string greeting;
  bool throw_inside = false;
  std::mutex mutex;
  std::vector<Handoff> handoffs;
};

}  // namespace brellix::listener::testing
