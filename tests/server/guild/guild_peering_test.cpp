// Two guild services peer over loopback TCP: the stored peers load, the
// connector dials, the acceptor checks the proof, both sides register one
// session, announce their users and end with the stop signal, which also
// ends a session that comes up after it was given. A peer with a wrong key
// is refused on both sides as a bad proof and not redialled at once; the
// connector's decisions follow the back-off rules.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>

#include "server/guild/guild_peering_fixture.h"

namespace brellix::guild {
namespace {

namespace asio = boost::asio;
using test_support::GuildPeering;
using test_support::kKey;
using test_support::Server;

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
  EXPECT_EQ(n->direction, features::GuildDirection::Outbound);
  EXPECT_EQ(s->direction, features::GuildDirection::Inbound);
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

// A peer's dial accepted just as the server begins to stop: its session
// registers after the stop signal was given and ends at once with a normal
// close, instead of holding its listener until the stop stops waiting.
TEST_F(GuildPeering, ASessionThatComesUpAfterTheStopSignalEndsWithIt) {
  Server south;
  make(south, "south");
  {
    features::GuildPeerEntry row;
    row.server_name = "north";
    auto table = south.service->peer_table().lock();
    (*table)->emplace("north", std::move(row));
  }
  ::testing::internal::CaptureStderr();
  south.service->signal_stop();

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  timeval limit{10, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Socket served(scheduler_.executor());
  acceptor.accept(served);
  south.service->spawn(run_peer_session(
      south.service, std::move(served),
      HandshakeOutcome{"north", "north", "north", "", {0, 1, 2, 3, 4}, features::GuildDirection::Inbound}));

  // The peer is told, after the session's synchronisation, of the close.
  // Plain reads, each bounded by the 10 s receive timeout: a session that
  // missed the stop sends nothing after its synchronisation.
  const auto read_exactly = [&peer](char* into, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
      const ssize_t got = ::recv(peer.native_handle(), into + done, count - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  std::optional<std::string> close;
  while (!close) {
    std::array<char, 4> header{};
    if (!read_exactly(header.data(), header.size())) break;
    const auto byte = [&header](std::size_t at) { return static_cast<unsigned>(static_cast<std::uint8_t>(header[at])); };
    std::string payload(byte(0) | (byte(1) << 8), '\0');
    if (!read_exactly(payload.data(), payload.size())) break;
    if ((byte(2) | (byte(3) << 8)) == 9006) close = payload;
  }
  ASSERT_TRUE(close) << "no close came";
  EXPECT_TRUE(close->starts_with("1")) << *close;
  peer.close();  // as a peer does once told: the session's reader then ends
  ASSERT_TRUE(eventually([&] {
    auto after = entry(south, "north");
    return after && !after->session && after->last_close;
  }));
  EXPECT_EQ(entry(south, "north")->last_close->by, "local");
  stop(south);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GUILD_DISCONNECTED peer=north reason=1 by=local detail=shutdown"), std::string::npos)
      << lines;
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
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return entry(north, "south")->failure_count != 1u; }));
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
  features::request_peer_connect(*alpha.service, "bravo");
  features::request_peer_connect(*bravo.service, "alpha");
  // Whichever connection survives (the tie-break keeps alpha's when both
  // meet), both sides keep the same one: one outbound, one inbound. A dial
  // still on its way may yet replace the first connection that settled, so
  // the pair counts as settled once neither side has one running.
  auto settled = [&] {
    auto a = entry(alpha, "bravo");
    auto b = entry(bravo, "alpha");
    return a && a->session && b && b->session && a->direction != b->direction && !a->connecting && !b->connecting;
  };
  ASSERT_TRUE(eventually(settled));
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return !settled(); }));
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
  auto [sink, events] = runtime::make_unbounded_queue<features::GuildQueryEvent>();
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
