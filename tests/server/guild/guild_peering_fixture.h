// Guild services of the tests that peer them over loopback TCP: each with
// its own database and acceptor, whose accept loop reads the first frame
// and runs the accepting side of the handshake and then the session, as the
// listener does; the stored peer rows; and a view of a peer entry.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "features/peering/guild_peers.h"
#include "guild/guild_inbound.h"
#include "guild/guild_service.h"
#include "guild/guild_session.h"
#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "support/crypto.h"
#include "guild/guild_command_side.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testkit/guild_command_side_stand_in.h"

namespace brellix::guild::test_support {

namespace asio = boost::asio;

inline const std::string kKey(32, 'k');

struct Server {
  brellix::testing::TempDir dir;
  persistence::MainDatabase database;
  // What the service reaches of a command side: staged by a test that needs it.
  std::shared_ptr<brellix::testing::StagedGuildCommandSide> command_side =
      brellix::testing::unreached_guild_command_side();
  std::shared_ptr<GuildService> service;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

inline runtime::Awaitable<void> accept_loop(asio::ip::tcp::acceptor* acceptor, std::shared_ptr<GuildService> service) {
  auto inbound = make_listener_guild(service);
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    std::array<std::uint8_t, 4> header{};
    auto [read_error, got] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (read_error) continue;
    std::string payload(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    auto [payload_error, payload_got] =
        co_await asio::async_read(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    if (payload_error) continue;
    protocol::Message first{static_cast<std::uint16_t>(header[2] | (header[3] << 8)),
                            protocol::SharedBytes::copy_of(payload)};
    auto accepted = co_await inbound->accept_guild_handshake(socket, std::move(first));
    if (!accepted) {
      if (accepted.error().peer_code) co_await inbound->send_guild_refusal(socket, *accepted.error().peer_code);
      continue;
    }
    co_await inbound->run_guild_peer_session(std::move(socket), std::move(*accepted));
  }
}

class GuildPeering : public ::testing::Test {
 protected:
  // The accept loop and the inbound sessions run in the service's task set,
  // or in `accepts` when given (a test that cancels them).
  void make(Server& server, std::string name, runtime::TaskSet* accepts = nullptr) {
    auto database = persistence::open_and_migrate_main_database(server.dir.path() / "main.sqlite");
    ASSERT_TRUE(database);
    server.database = *database;
    server.service = GuildService::create(GuildServiceConfig{server.database, &scheduler_.blocking_pool(),
                                                             &scheduler_.clock(), scheduler_.executor(), nullptr,
                                                             nullptr, std::move(name), std::string("AB"), {},
                                                             nullptr, server.command_side});
    server.acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        scheduler_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    server.port = server.acceptor->local_endpoint().port();
    if (accepts) {
      accepts->spawn(accept_loop(server.acceptor.get(), server.service));
    } else {
      server.service->spawn(accept_loop(server.acceptor.get(), server.service));
    }
  }

  void store(Server& server, std::string host, std::uint16_t port, std::string_view key, bool enabled = true) {
    GuildPeerInput input;
    input.hostname = host;
    input.port = port;
    input.connect_host = "127.0.0.1";
    input.key = support::as_bytes(key);
    input.enabled = enabled;
    ASSERT_TRUE(add_guild_peer(server.database, input));
  }

  // What a test reads of a peer entry; never a copy of the session's
  // sender, which would keep its queue open.
  struct PeerView {
    bool session = false;
    features::GuildDirection direction = features::GuildDirection::Outbound;
    std::vector<std::uint8_t> capabilities;
    std::optional<features::GuildCloseRecord> last_close;
    std::uint32_t failure_count = 0;
    std::string abbreviation;
    bool connecting = false;  // an outbound attempt of this side runs
  };
  static std::optional<PeerView> entry(Server& server, std::string_view key) {
    auto table = server.service->peer_table().lock();
    auto found = (*table)->find(key);
    if (found == (*table)->end()) return std::nullopt;
    PeerView view;
    view.session = found->second.session.has_value();
    if (view.session) {
      view.direction = found->second.session->direction;
      view.capabilities = found->second.session->capabilities;
    }
    view.last_close = found->second.last_close;
    view.failure_count = found->second.failure_count;
    view.abbreviation = found->second.abbreviation;
    view.connecting = found->second.connecting;
    return view;
  }

  template <typename Predicate>
  static bool eventually(Predicate predicate) {
    return ::brellix::testing::wait_until(std::move(predicate));
  }

  void start(Server& server) { server.service->spawn(server.service->start()); }

  void stop(Server& server) {
    // The acceptor is closed on its own executor, which ends the accept loop.
    asio::post(server.acceptor->get_executor(), [acceptor = server.acceptor.get()] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    auto done = scheduler_.block_on(server.service->stop(std::chrono::seconds(5)));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
};

}  // namespace brellix::guild::test_support
