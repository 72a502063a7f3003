// The built program brokering between clients over real TCP: download
// negotiations both ways (203 to 607 and 608 to 204; the firewalled 500 to
// 501), the refusals of an offline target and of two firewalled users, a
// queue-limit notice (619 to 620) with the uploader's file size, a direct
// browse with its acceptance (640, 641) and a browse with its end (211 to
// 212s and 213). Address fields are the IPv4 value a + 256b + 65536c +
// 16777216d of a.b.c.d, so 127.0.0.1 reads 16777343.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::ServeClient;

constexpr std::string_view kLoopbackAddress = "16777343";
constexpr std::string_view kZeroHash = "00000000000000000000000000000000";

class ServeBrokeringEndToEndTest : public brellix::testing::ServeFixture {
 protected:
  // `client` is sent a frame of `type` with exactly `payload`.
  ::testing::AssertionResult receives(ServeClient& client, std::uint16_t type, const std::string& payload) {
    auto frames = client.read_until([type](const ClientFrame& f) { return f.type == type; });
    if (frames.empty() || frames.back().type != type) {
      return ::testing::AssertionFailure() << "no " << type << " arrived:\n" << describe(frames) << server_log();
    }
    if (frames.back().payload != payload) {
      return ::testing::AssertionFailure() << type << " \"" << frames.back().payload << "\", not \"" << payload << "\"";
    }
    return ::testing::AssertionSuccess();
  }

  struct Browsed {
    std::vector<std::string> entries;  // the 212 payloads
    std::optional<std::string> end;    // the 213 payload
  };
  // One browse of `target`, asked again until `expected` entries are listed
  // (the shares settle in the store first).
  Browsed browse(ServeClient& client, const std::string& target, std::size_t expected) {
    Browsed browsed;
    (void)::brellix::testing::wait_until([&] {
      browsed = {};
      client.send(211, target);
      for (const auto& frame : client.read_until([](const ClientFrame& f) { return f.type == 213; })) {
        if (frame.type == 212) browsed.entries.push_back(frame.payload);
        if (frame.type == 213) browsed.end = frame.payload;
      }
      return browsed.entries.size() >= expected || !browsed.end;
    }, std::chrono::seconds(20), ::brellix::testing::kRequestPollInterval);  // the store's settle time, with room
    return browsed;
  }
};

TEST_F(ServeBrokeringEndToEndTest, ClientsNegotiateTransfersQueueLimitsAndBrowses) {
  prepare_data_root([](settings::OpenNapSettings& settings) { settings.protocol_locale = settings::ProtocolLocale::En; });
  if (HasFatalFailure()) return;
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // The Elite (data port 6699, link speed 7) registers three users: Wren
  // with a data port, Moss and Fern behind firewalls (data port 0).
  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  for (const std::string nick : {"wren", "moss", "fern"}) {
    ASSERT_TRUE(registered(boss, nick + " " + nick + "pass1")) << server_log();
  }
  ServeClient wren(port_);
  ASSERT_TRUE(logged_in(wren, "wren wrenpass1 6700 \"e2e-client 1.0\" 3"));
  ServeClient moss(port_);
  ASSERT_TRUE(logged_in(moss, "moss mosspass1 0 \"e2e-client 1.0\" 2"));
  ServeClient fern(port_);
  ASSERT_TRUE(logged_in(fern, "fern fernpass1 0 \"e2e-client 1.0\" 1"));

  // The shares start settling now; the queue limit and the browses below
  // read them.
  boss.send(100, R"("C:\share\tune.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  wren.send(100, R"("C:\music\dawn one.mp3" 0123456789abcdef0123456789abcdef 3000000 128 44100 200)");
  wren.send(100, R"("C:\music\dawn two.mp3" 0123456789abcdef0123456789abcdef 3500000 128 44100 210)");

  const std::string loopback(kLoopbackAddress);
  const std::string zero_hash(kZeroHash);

  // Download: Wren asks the Elite for a file; the Elite is told who wants
  // it (607), accepts (608), and Wren gets the Elite's address and port
  // (204).
  wren.send(203, R"(boss "C:\share\tune.mp3")");
  EXPECT_TRUE(receives(boss, 607, R"(wren "C:\share\tune.mp3" 3)"));
  boss.send(608, R"(wren "C:\share\tune.mp3")");
  EXPECT_TRUE(receives(wren, 204, "boss " + loopback + R"( 6699 "C:\share\tune.mp3" )" + zero_hash + " 7"));

  // The other way round, to a firewalled uploader: the Elite's 500 reaches
  // Moss as a 501 with the Elite's address and port, so Moss connects out.
  boss.send(500, R"(moss "C:\moss\song.mp3")");
  EXPECT_TRUE(receives(moss, 501, "boss " + loopback + R"( 6699 "C:\moss\song.mp3" )" + zero_hash + " 7"));

  // Refusals: an offline target gets the 206 and the not-online text; two
  // users behind firewalls get the 609 echo and the firewall text, and the
  // uploader hears nothing.
  wren.send(203, R"(nobody "C:\x.mp3")");
  EXPECT_TRUE(receives(wren, 206, R"(nobody "C:\x.mp3")"));
  EXPECT_TRUE(receives(wren, 404, "user nobody is not online"));
  fern.send(203, R"(moss "C:\moss\song.mp3")");
  EXPECT_TRUE(receives(fern, 609, R"(moss "C:\moss\song.mp3")"));
  EXPECT_TRUE(receives(fern, 404, "Both users are behind a firewall"));
  EXPECT_FALSE(moss.read_type(607, std::chrono::milliseconds(200))) << "moss was asked";

  // Direct browse: Wren asks to browse the Elite (who has a data port, so
  // no address is added), the Elite accepts, and Wren learns where to
  // connect. A firewalled target is told the requester's address; two
  // firewalled users get the 642.
  wren.send(640, "boss");
  EXPECT_TRUE(receives(boss, 640, "wren"));
  boss.send(641, "wren");
  EXPECT_TRUE(receives(wren, 641, "boss " + loopback + " 6699"));
  wren.send(640, "moss");
  EXPECT_TRUE(receives(moss, 640, "wren " + loopback + " 6700"));
  fern.send(640, "moss");
  EXPECT_TRUE(receives(fern, 642, R"(moss "Both you and moss are firewalled; you cannot browse or download from them.")"));

  // Browse: the Elite lists Wren's two files and sees Wren's address in the
  // end frame; Wren, a plain user, lists the Elite's file and sees 0.
  const auto listed = browse(boss, "wren", 2);
  ASSERT_EQ(listed.entries.size(), 2u) << server_log();
  for (const auto& entry : listed.entries) EXPECT_TRUE(entry.starts_with(R"(wren "C:\music\dawn )")) << entry;
  EXPECT_EQ(listed.end, "wren " + loopback);
  const auto own = browse(wren, "boss", 1);
  ASSERT_EQ(own.entries.size(), 1u) << server_log();
  EXPECT_TRUE(own.entries[0].starts_with(R"(boss "C:\share\tune.mp3" )")) << own.entries[0];
  EXPECT_EQ(own.end, "boss 0");

  // Queue limit: the Elite will take no more downloads of the file from
  // Wren; Wren's 620 carries the file's size from the Elite's own list.
  // Without a limit field the notice says 0; to a user who is not online
  // the uploader gets the not-online text.
  boss.send(619, R"(wren "C:\share\tune.mp3" 2)");
  EXPECT_TRUE(receives(wren, 620, R"(boss "C:\share\tune.mp3" 4000000 2)"));
  boss.send(619, R"(wren "C:\share\tune.mp3")");
  EXPECT_TRUE(receives(wren, 620, R"(boss "C:\share\tune.mp3" 4000000 0)"));
  boss.send(619, R"(nobody "C:\share\tune.mp3" 2)");
  auto nobody = boss.read_until([](const ClientFrame& f) { return f.payload == "user nobody is not online"; });
  ASSERT_FALSE(nobody.empty());
  EXPECT_EQ(nobody.back().type, 404) << describe(nobody);

  // A clean stop with sessions still connected.
  ASSERT_TRUE(brellix::testing::wait_catching_sigterm(server));
  ::kill(server, SIGTERM);
  EXPECT_EQ(brellix::testing::wait_exit(server), 0) << server_log();
  EXPECT_EQ(server_log().find("BRELLIX_SHUTDOWN_DEGRADED"), std::string::npos) << server_log();
}

}  // namespace
}  // namespace brellix::features
