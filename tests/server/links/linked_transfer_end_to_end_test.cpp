// Two built servers linked on loopback: a download negotiated between users
// of the two servers hands each client the other's address in the
// protocol's number form (a + 256b + 65536c + 16777216d of a.b.c.d, so
// 127.0.0.1 reads 16777343), the same form a local negotiation uses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testkit/serve_nodes.h"

namespace brellix::testing {
namespace {

class ServeLinkedTransfer : public ServeNodesTest {
 protected:
  // `client` is sent a frame of `type` with exactly `payload`.
  static ::testing::AssertionResult receives(ServeClient& client, std::uint16_t type, const std::string& payload) {
    auto frames = client.read_until([type](const ClientFrame& f) { return f.type == type; });
    if (frames.empty() || frames.back().type != type) {
      return ::testing::AssertionFailure() << "no " << type << " arrived:\n" << describe(frames);
    }
    if (frames.back().payload != payload) {
      return ::testing::AssertionFailure() << type << " \"" << frames.back().payload << "\", not \"" << payload << "\"";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ServeLinkedTransfer, TransfersAcrossTheLinkCarryTheAddressInTheProtocolsForm) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}}, NodeSetup{{}, settings::ProtocolLocale::En});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}}, NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  b->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6700 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "linked", std::chrono::seconds(30)), "ann linked")
      << a->log() << b->log();

  // Ann, on alpha, asks Bob, on beta, for a file; Bob accepts and Ann gets
  // Bob's address and data port. The firewalled form the other way: Ann's
  // 500 reaches Bob as a 501 with Ann's address.
  const std::string zero_hash = "00000000000000000000000000000000";
  ann.send(203, R"(bob "C:\b\tune.mp3")");
  EXPECT_TRUE(receives(bob, 607, R"(ann "C:\b\tune.mp3" 3)")) << a->log() << b->log();
  bob.send(608, R"(ann "C:\b\tune.mp3")");
  EXPECT_TRUE(receives(ann, 204, R"(bob 16777343 6700 "C:\b\tune.mp3" )" + zero_hash + " 3")) << a->log() << b->log();
  ann.send(500, R"(bob "C:\b\tune.mp3")");
  EXPECT_TRUE(receives(bob, 501, R"(ann 16777343 6699 "C:\b\tune.mp3" )" + zero_hash + " 3")) << a->log() << b->log();
  a->stop();
  b->stop();
}

}  // namespace
}  // namespace brellix::testing
