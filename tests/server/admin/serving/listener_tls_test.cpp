// The administration listener with remote peers (stood in for through the
// peer-address override): TLS with a certificate made here, refusal without a
// usable one, and the per-address handshake cap.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "server/admin/admin_http_support.h"
#include "testkit/throwaway_certificate.h"
#include "testkit/wait.h"

namespace brellix::admin {
namespace {

namespace asio = boost::asio;

std::int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<features::AdminCertificateStore> store_with(std::int64_t not_after) {
  auto store = std::make_shared<features::AdminCertificateStore>();
  auto made = features::make_certificate("admin.example", not_after);
  auto loaded = features::load_admin_certificate("admin.example", made.chain, made.key);
  EXPECT_TRUE(loaded);
  std::vector<features::LoadedAdminCertificate> certificates;
  certificates.push_back(std::move(*loaded));
  features::install_admin_certificates(*store, std::move(certificates), "admin.example");
  store->https_wanted = true;
  return store;
}

PeerAddressOverride remote_peer() {
  return [](const Endpoint& peer) { return Endpoint(asio::ip::make_address("203.0.113.9"), peer.port()); };
}

// The same, counting the connections the listener has taken: its accept loop
// admits one connection at a time, so once a connection is counted, its
// places are taken before the next one is looked at.
PeerAddressOverride counted_remote_peer(std::shared_ptr<std::atomic<int>> accepted) {
  return [accepted, remote = remote_peer()](const Endpoint& peer) {
    accepted->fetch_add(1);
    return remote(peer);
  };
}

// One request over TLS; the answer, or nothing when the handshake failed.
std::optional<std::string> tls_exchange(std::uint16_t port, const std::string& request) {
  signal(SIGPIPE, SIG_IGN);
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(client_context);
  SSL_set_fd(client, socket.native_handle());
  SSL_set_tlsext_host_name(client, "admin.example");
  std::optional<std::string> answer;
  if (SSL_connect(client) == 1) {
    SSL_write(client, request.data(), static_cast<int>(request.size()));
    answer.emplace();
    char buffer[4096];
    int got = 0;
    while ((got = SSL_read(client, buffer, sizeof buffer)) > 0) answer->append(buffer, static_cast<std::size_t>(got));
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_CTX_free(client_context);
  return answer;
}

// One TLS request whose first bytes leave in the same write as the client's
// last handshake message, so the server reads them together with the end of
// its handshake. The answer, or nothing within three seconds.
std::optional<std::string> tls_request_with_handshake_end(std::uint16_t port, const std::string& request) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const int fd = socket.native_handle();
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(client_context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, in, out);
  SSL_set_tlsext_host_name(client, "admin.example");
  auto flush = [&] {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size > 0) ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    (void)BIO_reset(out);
  };
  auto pull = [&] {
    char buffer[16384];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) BIO_write(in, buffer, static_cast<int>(got));
    return got > 0;
  };
  std::optional<std::string> answer;
  bool connected = false;
  for (int round = 0; round < 20 && !connected; ++round) {
    const int result = SSL_connect(client);
    if (result == 1) {
      connected = true;  // the client's last handshake bytes stay unsent
    } else if (SSL_get_error(client, result) == SSL_ERROR_WANT_READ) {
      flush();
      if (!pull()) break;
    } else {
      break;
    }
  }
  if (connected) {
    SSL_write(client, request.data(), static_cast<int>(request.size()));
    flush();  // handshake end and request in one write
    std::string text;
    char buffer[4096];
    while (text.find("\r\n\r\n") == std::string::npos && pull()) {
      int got = 0;
      while ((got = SSL_read(client, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.find("\r\n\r\n") != std::string::npos) answer = text;
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_CTX_free(client_context);
  return answer;
}

std::shared_ptr<http::Router> secure_echo() {
  auto router = std::make_shared<http::Router>();
  router->route("/who", "GET", [](http::Request request) -> runtime::Awaitable<http::Response> {
    co_return http::text_response(200, "text/plain",
                                  std::string(request.connection.secure ? "tls " : "plain ") +
                                      request.connection.peer->address().to_string());
  });
  return router;
}

TEST(AdminListenerTls, RemotePeersUnderExternalExposureAreServedOverTlsOnly) {
  auto router = secure_echo();
  testing::ServedHandler served(router, testing::router_handler(router), AdminExposure::External, remote_peer(),
                                store_with(real_now() + 3600));
  auto answer = tls_exchange(served.port(), "GET /who HTTP/1.1\r\nHost: admin.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("tls 203.0.113.9"), std::string::npos) << *answer;
  // A request that arrives with the end of the handshake is read at once,
  // not after the head time-out (its bytes wait inside the TLS layer).
  auto together = tls_request_with_handshake_end(served.port(), "GET /who HTTP/1.1\r\nHost: admin.example\r\n\r\n");
  ASSERT_TRUE(together);
  EXPECT_NE(together->find("tls 203.0.113.9"), std::string::npos) << *together;
  // Plain HTTP from that peer fails the handshake and gets nothing back.
  EXPECT_EQ(testing::http_exchange(served.port(), "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              std::chrono::milliseconds(3000))
                .find("HTTP/1.1"),
            std::string::npos);
}

TEST(AdminListenerTls, WithoutAUsableCertificateRemotePeersAreClosedUnanswered) {
  auto router = secure_echo();
  for (auto store : {store_with(real_now() - 10), std::make_shared<features::AdminCertificateStore>()}) {
    testing::ServedHandler served(router, testing::router_handler(router), AdminExposure::Lan, remote_peer(), store);
    EXPECT_EQ(testing::http_exchange(served.port(), "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "");
    EXPECT_FALSE(tls_exchange(served.port(), "GET /who HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
}

TEST(AdminListenerTls, OneAddressMayHoldAtMostFourHandshakes) {
  auto router = secure_echo();
  auto accepted = std::make_shared<std::atomic<int>>(0);
  testing::ServedHandler served(router, testing::router_handler(router), AdminExposure::External,
                                counted_remote_peer(accepted), store_with(real_now() + 3600));
  // Four connections that never start their handshake hold the address's places.
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.emplace_back(context);
    stalled.back().connect({asio::ip::make_address("127.0.0.1"), served.port()});
  }
  ASSERT_TRUE(brellix::testing::wait_until([&accepted] { return accepted->load() == 4; }));
  asio::ip::tcp::socket fifth(context);
  fifth.connect({asio::ip::make_address("127.0.0.1"), served.port()});
  pollfd ready{fifth.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 2000), 1);  // closed at once, not after the handshake time-out
  char byte = 0;
  EXPECT_EQ(::recv(fifth.native_handle(), &byte, 1, 0), 0);
  // Once they go, the address may handshake again (as soon as the server
  // has seen them close).
  stalled.clear();
  EXPECT_TRUE(brellix::testing::wait_until([&served] {
    return tls_exchange(served.port(), "GET /who HTTP/1.1\r\nHost: admin.example\r\nConnection: close\r\n\r\n")
        .has_value();
  }));
}

// A WebSocket over TLS, as a client that follows the handshake step by
// step: the upgrade, one masked text message, then its close. What the
// server sent, and how the TLS stream ended.
struct TlsWebSocketRun {
  std::string received;
  int end = SSL_ERROR_NONE;
};

TlsWebSocketRun tls_websocket_echo(std::uint16_t port) {
  signal(SIGPIPE, SIG_IGN);
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(client_context);
  SSL_set_fd(client, socket.native_handle());
  SSL_set_tlsext_host_name(client, "admin.example");
  TlsWebSocketRun run;
  auto send = [&](std::string_view bytes) { SSL_write(client, bytes.data(), static_cast<int>(bytes.size())); };
  // Reads until `done` holds or the stream ends; keeps how it ended.
  auto read_until = [&](auto done) {
    char buffer[4096];
    while (!done()) {
      const int got = SSL_read(client, buffer, sizeof buffer);
      if (got <= 0) {
        run.end = SSL_get_error(client, got);
        return false;
      }
      run.received.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  };
  if (SSL_connect(client) == 1) {
    send("GET /echo HTTP/1.1\r\nHost: admin.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::size_t head = std::string::npos;
    if (read_until([&] { return (head = run.received.find("\r\n\r\n")) != std::string::npos; })) {
      // "hi", masked with 01 02 03 04.
      send(std::string_view("\x81\x82\x01\x02\x03\x04\x69\x6b", 8));
      if (read_until([&] { return run.received.size() >= head + 4 + 4; })) {
        // A close with code 1000, masked alike.
        send(std::string_view("\x88\x82\x01\x02\x03\x04\x02\xea", 8));
        read_until([] { return false; });
      }
    }
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_CTX_free(client_context);
  return run;
}

TEST(AdminListenerTls, AWebSocketOverTlsEchoesAndEndsWithTheClosingHandshakeAndATlsShutdown) {
  auto router = std::make_shared<http::Router>();
  router->route("/echo", "GET", [](http::Request) -> runtime::Awaitable<http::Response> {
    co_return http::websocket_response([](std::shared_ptr<http::WebSocket> socket) -> runtime::Awaitable<void> {
      while (auto message = co_await socket->read()) {
        (void)co_await socket->write(std::move(*message));
      }
    });
  });
  testing::ServedHandler served(router, testing::router_handler(router), AdminExposure::External, remote_peer(),
                                store_with(real_now() + 3600));
  const auto run = tls_websocket_echo(served.port());
  ASSERT_EQ(run.received.rfind("HTTP/1.1 101", 0), 0u) << run.received;
  const std::string frames = run.received.substr(run.received.find("\r\n\r\n") + 4);
  // The echo, unmasked, then the server's answer to the close (code 1000).
  EXPECT_EQ(frames, std::string("\x81\x02hi\x88\x02\x03\xe8", 8));
  // The server tore the connection down through TLS (its close_notify), not
  // by dropping the TCP connection under it.
  EXPECT_EQ(run.end, SSL_ERROR_ZERO_RETURN);
}

// Whether the server closed `socket` within `bound` (a second by default,
// rather than keeping it).
bool closed_at_once(asio::ip::tcp::socket& socket, std::chrono::milliseconds bound = std::chrono::seconds(1)) {
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return false;
  char byte = 0;
  return ::recv(socket.native_handle(), &byte, 1, 0) == 0;
}

TEST(AdminListenerTls, RemoteConnectionsAndHandshakePermitsAreCapped) {
  auto router = secure_echo();
  asio::io_context context;
  auto connect = [&](std::uint16_t port) {
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
  };
  {
    // Loopback exposure serves remote peers plain (the middleware refuses
    // them); at most two such connections here.
    AdminListenerLimits limits;
    limits.remote_connections = 2;
    auto accepted = std::make_shared<std::atomic<int>>(0);
    testing::ServedHandler served(router, testing::router_handler(router), AdminExposure::Loopback,
                                  counted_remote_peer(accepted), nullptr, {}, limits);
    auto first = connect(served.port());
    auto second = connect(served.port());
    ASSERT_TRUE(brellix::testing::wait_until([&accepted] { return accepted->load() == 2; }));
    // The third takes the place of the first, which has waited longest for
    // a request head; the second is kept.
    auto third = connect(served.port());
    EXPECT_TRUE(closed_at_once(first));
    EXPECT_FALSE(closed_at_once(second, brellix::testing::kQuietPeriod));
    EXPECT_FALSE(closed_at_once(third, std::chrono::milliseconds(1)));
  }
  {
    // One handshake permit: a second handshake while the first stalls is refused.
    AdminListenerLimits limits;
    limits.handshake_permits = 1;
    auto accepted = std::make_shared<std::atomic<int>>(0);
    testing::ServedHandler served(router, testing::router_handler(router), AdminExposure::External,
                                  counted_remote_peer(accepted), store_with(real_now() + 3600), {}, limits);
    auto stalled = connect(served.port());
    ASSERT_TRUE(brellix::testing::wait_until([&accepted] { return accepted->load() == 1; }));
    auto refused = connect(served.port());
    EXPECT_TRUE(closed_at_once(refused));
  }
}

}  // namespace
}  // namespace brellix::admin
