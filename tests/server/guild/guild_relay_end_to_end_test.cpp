// A built server and a guild peer scripted frame by frame: the peer's user
// relays queue limits (9080 carrying a 619) to a user of the server, who
// hears of one only when that user asked the peer's user for the file.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <thread>

#include "guild/wire/guild_wire.h"
#include "support/text_codec.h"
#include "testkit/serve_nodes.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

namespace wire = guild::wire;

constexpr std::string_view kGuildKey = "0123456789abcdef0123456789abcdef0a1b2c3d";

// A guild peer named "scripted.test" that dialled the server: it runs the
// initiator's side of the handshake under kGuildKey, then writes what the
// test gives it; a thread keeps every frame the server sends it.
class ScriptedGuildPeer {
 public:
  explicit ScriptedGuildPeer(std::uint16_t port) : socket_(context_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  ~ScriptedGuildPeer() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    if (reader_.joinable()) reader_.join();
  }

  ::testing::AssertionResult handshake() {
    auto key = support::hex_decode(kGuildKey);
    if (!key) return ::testing::AssertionFailure() << "no key";
    const std::string key_bytes(key->begin(), key->end());
    const wire::InitiatorHello hello{1, 1, "scripted.test", std::string(32, 'a'), std::string(wire::kAllCapabilities),
                                     "-"};
    write(hello);
    auto answer = read();
    auto decoded = answer ? wire::decode_guild_message(answer->type, answer->payload) : std::nullopt;
    const auto* acceptor = decoded ? std::get_if<wire::AcceptorHello>(&*decoded) : nullptr;
    if (!acceptor) return ::testing::AssertionFailure() << "no acceptor hello";
    const wire::HandshakeTranscript transcript{hello.server,         acceptor->server,       hello.nonce,
                                               acceptor->nonce,      1,                      hello.capabilities,
                                               acceptor->capabilities, hello.abbreviation, acceptor->abbreviation};
    write(wire::InitiatorProof{{wire::guild_handshake_proof(transcript, wire::HandshakeRole::Initiator, key_bytes)}});
    auto proof = read();
    if (!proof || proof->type != 9003) return ::testing::AssertionFailure() << "no acceptor proof";
    reader_ = std::thread([this] {
      while (auto frame = read()) {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(*frame));
      }
    });
    return ::testing::AssertionSuccess();
  }

  void write(const wire::GuildMessage& message) {
    auto frame = wire::encode_guild_frame(message);
    ASSERT_TRUE(frame);
    boost::asio::write(socket_, boost::asio::buffer(frame->view().data(), frame->view().size()));
  }

  // The relay failures (9081) received so far, as their payloads.
  std::vector<std::string> relay_failures() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> failures;
    for (const auto& frame : received_) {
      if (frame.type == 9081) failures.push_back(frame.payload);
    }
    return failures;
  }

 private:
  std::optional<ClientFrame> read() {
    unsigned char header[4];
    boost::system::error_code error;
    boost::asio::read(socket_, boost::asio::buffer(header), error);
    if (error) return std::nullopt;
    std::string payload(header[0] | (header[1] << 8), '\0');
    boost::asio::read(socket_, boost::asio::buffer(payload), error);
    if (error) return std::nullopt;
    return ClientFrame{static_cast<std::uint16_t>(header[2] | (header[3] << 8)), payload};
  }

  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  std::mutex mutex_;
  std::vector<ClientFrame> received_;
  std::thread reader_;
};

class guild_relay_end_to_end : public ServeNodesTest {};

// A queue limit reaches the downloader only for a file the downloader asked
// the uploader for; one for any other file is refused back to the peer
// (9081, code 1) and the downloader hears nothing of it.
TEST_F(guild_relay_end_to_end, AQueueLimitReachesOnlyADownloaderWhoAskedForTheFile) {
  auto server = node("alpha.test", {{"ann", "annpass1", 1}}, NodeSetup{{}, settings::ProtocolLocale::En});
  server->start();
  ServeClient ann(server->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  // The row's port is nobody's: the server's own dials fail, the peer's
  // inbound session is the one.
  auto row = server->post_peer_row("scripted.test", 1, kGuildKey);
  ASSERT_TRUE(row.status == 200u || row.status == 201u) << row.body;
  auto scripted = std::make_unique<ScriptedGuildPeer>(server->port());
  ScriptedGuildPeer& peer = *scripted;
  ASSERT_TRUE(peer.handshake()) << server->log();
  peer.write(wire::UserOnline{"scripted.test", "zed", 1799000000, 1, 1, 3, "client", 0});
  peer.write(wire::UserSyncCount{"scripted.test", 1});
  // Ann asks zed for one file; the request reaches the peer as a 9060.
  ASSERT_TRUE(wait_until([&] {
    ann.send(600, "zed");
    auto speed = ann.read_until([](const ClientFrame& f) { return f.type == 601 || f.type == 404; },
                                std::chrono::seconds(1));
    return !speed.empty() && speed.back().type == 601;
  }, kDefaultWaitBound, kRequestPollInterval)) << server->log();
  ann.send(203, R"(zed "asked.mp3")");

  struct Case {
    std::string_view name;
    std::string body;       // after the sender's nick
    std::string delivered;  // the 620 ann gets; empty: none
    std::size_t failures;   // 9081s the peer holds afterwards
  };
  const Case cases[] = {
      {"a file ann never asked for", R"( "other.mp3" 3)", "", 1},
      {"the file ann asked for", R"( "asked.mp3" 3)", R"(zed "asked.mp3" 0 3)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)ann.drain(std::chrono::milliseconds(200));
    peer.write(wire::UserRelay{"scripted.test", 619, "ann", 0, 0, "zed" + c.body});
    auto heard = ann.read_until([](const ClientFrame& f) { return f.type == 620; }, std::chrono::seconds(2));
    if (c.delivered.empty()) {
      EXPECT_TRUE(heard.empty() || heard.back().type != 620) << describe(heard);
    } else {
      ASSERT_FALSE(heard.empty()) << server->log();
      EXPECT_EQ(heard.back().payload, c.delivered) << describe(heard);
    }
    EXPECT_TRUE(wait_until([&] { return peer.relay_failures().size() == c.failures; })) << peer.relay_failures().size();
  }
  EXPECT_EQ(peer.relay_failures(), std::vector<std::string>{"alpha.test 619 zed ann 1"});
  scripted.reset();
  EXPECT_TRUE(wait_for_line(*server, "BRELLIX_GUILD_DISCONNECTED peer=scripted.test")) << server->log();
  server->stop();
}

}  // namespace
}  // namespace brellix::testing
