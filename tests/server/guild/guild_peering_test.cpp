// Two guild services peer over loopback TCP: the stored peers load, the
// connector dials, the acceptor checks the proof, both sides register one
// session, announce their users and end with the stop signal. A peer with
// a wrong key is refused on both sides as a bad proof and not redialled at
// once; the connector's decisions follow the back-off rules.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "effects/guild_peers.h"
#include "guild/guild_inbound.h"
#include "guild/guild_service.h"
#include "guild/guild_session.h"
#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "support/crypto.h"
#include "testkit/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::guild {
namespace {

namespace asio = boost::asio;

const std::string kKey(32, 'k');

struct Server {
  brellix::testing::TempDir dir;
  persistence::MainDatabase database;
  std::shared_ptr<GuildService> service;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

runtime::Awaitable<void> accept_loop(asio::ip::tcp::acceptor* acceptor, std::shared_ptr<GuildService> service) {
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
  void make(Server& server, std::string name) {
    auto database = persistence::open_and_migrate_main_database(server.dir.path() / "main.sqlite");
    ASSERT_TRUE(database);
    server.database = *database;
    server.service = GuildService::create(GuildServiceConfig{server.database, &scheduler_.blocking_pool(),
                                                             &scheduler_.clock(), scheduler_.executor(), nullptr,
                                                             nullptr, std::move(name), std::string("AB"), {}});
    server.acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        scheduler_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    server.port = server.acceptor->local_endpoint().port();
    server.service->spawn(accept_loop(server.acceptor.get(), server.service));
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
    effects::GuildDirection direction = effects::GuildDirection::Outbound;
    std::vector<std::uint8_t> capabilities;
    std::optional<effects::GuildCloseRecord> last_close;
    std::uint32_t failure_count = 0;
    std::string abbreviation;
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
    return view;
  }

  template <typename Predicate>
  static bool eventually(Predicate predicate) {
    for (int i = 0; i < 500; ++i) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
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

TEST_F(GuildPeering, TwoServersAuthenticateRegisterAndEndWithTheStopSignal) {
  Server north;
  Server south;
  make(north, "North");
  make(south, "south");
  store(north, "south", south.port, kKey);
  // South knows north under another letter case; its own dial goes nowhere.
  store(south, "NORTH", 1, kKey);
  ::testing::internal::CaptureStderr();
  start(south);
  ASSERT_TRUE(eventually([&] { return entry(south, "north").has_value(); }));
  start(north);
  ASSERT_TRUE(eventually([&] {
    auto n = entry(north, "south");
    auto s = entry(south, "north");
    return n && n->session && s && s->session;
  }));
  auto n = entry(north, "south");
  auto s = entry(south, "north");
  EXPECT_EQ(n->direction, effects::GuildDirection::Outbound);
  EXPECT_EQ(s->direction, effects::GuildDirection::Inbound);
  EXPECT_EQ(n->capabilities, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(s->abbreviation, "AB");  // the announced abbreviation, validated
  EXPECT_EQ(n->failure_count, 0u);

  stop(north);
  ASSERT_TRUE(eventually([&] {
    auto after = entry(south, "north");
    return after && !after->session && after->last_close;
  }));
  auto closed = entry(south, "north");
  EXPECT_EQ(closed->last_close->by, "remote");
  EXPECT_EQ(closed->last_close->code, 1);
  stop(south);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GUILD_CONNECTED peer=south direction=Outbound capabilities=[Chat, Im, Browse, Search, Xfer]"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("BRELLIX_GUILD_DISCONNECTED peer=south reason=1 by=local detail=shutdown"), std::string::npos)
      << lines;
  EXPECT_EQ(lines.find(kKey), std::string::npos);
}

TEST_F(GuildPeering, AWrongKeyIsRefusedOnBothSidesAndNotRedialledAtOnce) {
  Server north;
  Server south;
  make(north, "north");
  make(south, "south");
  store(north, "south", south.port, std::string(32, 'x'));
  store(south, "north", 1, kKey);
  ::testing::internal::CaptureStderr();
  start(south);
  ASSERT_TRUE(eventually([&] { return entry(south, "north").has_value(); }));
  start(north);
  ASSERT_TRUE(eventually([&] {
    auto n = entry(north, "south");
    return n && n->last_close;
  }));
  auto n = entry(north, "south");
  EXPECT_EQ(n->last_close->code, 5);
  EXPECT_EQ(n->last_close->by, "remote");
  EXPECT_EQ(n->failure_count, 1u);
  // Code 5 waits for the operator: the connector does not dial again.
  EXPECT_EQ(next_dial_decision(*north.service, "south").kind, DialDecision::Kind::Wait);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(entry(north, "south")->failure_count, 1u);
  stop(north);
  stop(south);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GUILD_HANDSHAKE_REFUSED direction=outbound peer=south reason=5 by=remote"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("xxxxxxxx"), std::string::npos);
  EXPECT_EQ(lines.find(kKey), std::string::npos);
}

TEST_F(GuildPeering, DialsBothWaysSettleOnOneConnectionThatBothSidesKeep) {
  Server alpha;
  Server bravo;
  make(alpha, "alpha");
  make(bravo, "Bravo");
  store(alpha, "bravo", bravo.port, kKey, false);
  store(bravo, "alpha", alpha.port, kKey, false);
  start(alpha);
  start(bravo);
  ASSERT_TRUE(eventually([&] { return entry(alpha, "bravo") && entry(bravo, "alpha"); }));
  // Enabling both at once makes both connectors dial at the same moment.
  auto enable = [](Server& server, std::string host, std::uint16_t port) {
    GuildPeerInput input;
    input.hostname = host;
    input.port = port;
    input.connect_host = "127.0.0.1";
    input.enabled = true;
    ASSERT_TRUE(update_guild_peer(server.database, input));
  };
  enable(alpha, "bravo", bravo.port);
  enable(bravo, "alpha", alpha.port);
  ::testing::internal::CaptureStderr();
  auto reload_alpha = alpha.service->reload_peers();
  auto reload_bravo = bravo.service->reload_peers();
  ASSERT_TRUE(scheduler_.block_on(std::move(reload_alpha)));
  ASSERT_TRUE(scheduler_.block_on(std::move(reload_bravo)));
  // A dial that met a still-disabled row waits for the operator: ask both
  // sides to connect, so that both dial again while the other may too.
  effects::request_peer_connect(*alpha.service, "bravo");
  effects::request_peer_connect(*bravo.service, "alpha");
  // Whichever connection survives (the tie-break keeps alpha's when both
  // meet), both sides keep the same one: one outbound, one inbound.
  auto settled = [&] {
    auto a = entry(alpha, "bravo");
    auto b = entry(bravo, "alpha");
    return a && a->session && b && b->session && a->direction != b->direction;
  };
  ASSERT_TRUE(eventually(settled));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(settled());
  stop(alpha);
  stop(bravo);
  (void)::testing::internal::GetCapturedStderr();
}

TEST(GuildConnector, BackOffDoublesFromThirtySecondsToTenMinutes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 30}, {1, 30}, {2, 60},  {3, 120},
                                                           {4, 240}, {5, 480}, {6, 600}, {40, 600}};
  for (auto [failures, seconds] : cases) EXPECT_EQ(backoff_seconds(failures), seconds) << failures;
}

TEST(GuildRequests, IdsSkipOpenOnesWrapAndStopAtSixteen) {
  GuildRequestTable::State table;
  auto [sink, events] = runtime::make_unbounded_queue<brokering::GuildQueryEvent>();
  table.last_id = UINT32_MAX;
  EXPECT_EQ(allocate_request_id(table, 0, sink), 1u);
  for (std::uint32_t i = 2; i <= 16; ++i) EXPECT_EQ(allocate_request_id(table, 0, sink), i);
  EXPECT_FALSE(allocate_request_id(table, 0, sink));
  EXPECT_TRUE(release_request_id(table, 3));
  EXPECT_FALSE(release_request_id(table, 3));
  table.last_id = 1;  // the next free id skips every id still open
  EXPECT_EQ(allocate_request_id(table, 1, sink), 3u);
}

}  // namespace
}  // namespace brellix::guild
