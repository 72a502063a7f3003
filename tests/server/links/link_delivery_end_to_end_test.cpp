// Three built servers linked in a line on loopback (alpha - beta - gamma):
// what a command on alpha sends to one user of another server reaches that
// user, on the neighbouring server and on the one behind it: the whois
// notice to a moderator (404), an elite's redirect (821) and cycle (822),
// a user's ping (751) and data-port error (626), an elite's anonymous
// message (8121).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testkit/serve_nodes.h"

namespace brellix::testing {
namespace {

using namespace std::chrono_literals;

class ServeLinkDelivery : public ServeNodesTest {};

TEST_F(ServeLinkDelivery, CommandsReachUsersOnTheNextServerAndBehindIt) {
  NodeSetup english;
  english.locale = settings::ProtocolLocale::En;
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"eli", "elipass1", 4}}, english);
  auto b = node("beta.test", {{"bob", "bobpass1", 1}, {"bmod", "bmodpass1", 2}}, english);
  auto c = node("gamma.test", {{"carl", "carlpass1", 1}, {"cmod", "cmodpass1", 2}}, english);
  a->start();
  b->start();
  c->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient eli(a->port());
  ASSERT_TRUE(logged_in(eli, "eli elipass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bmod(b->port());
  ASSERT_TRUE(logged_in(bmod, "bmod bmodpass1 6699 \"test-client 1.0\" 3"));
  ServeClient carl(c->port());
  ASSERT_TRUE(logged_in(carl, "carl carlpass1 6699 \"test-client 1.0\" 3"));
  ServeClient cmod(c->port());
  ASSERT_TRUE(logged_in(cmod, "cmod cmodpass1 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  b->add_link(*c);
  c->add_link(*b);
  const auto logs = [&] { return a->log() + b->log() + c->log(); };
  // Alpha knows the users of both other servers once a message reaches each.
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "near", 30s), "ann near") << logs();
  ASSERT_EQ(message_until_delivered(ann, carl, "carl", "far", 30s), "ann far") << logs();

  struct Case {
    const char* what;
    ServeClient* sender;
    std::uint16_t type;
    std::string payload;
    ServeClient* receiver;
    std::uint16_t expected_type;
    std::string expected;
  };
  const std::string notice = "User ann (127.0.0.1) has requested your information.";
  const Case cases[] = {
      {"whois notice, next server", &ann, 603, "bmod", &bmod, 404, notice},
      {"whois notice, server behind", &ann, 603, "cmod", &cmod, 404, notice},
      {"redirect, next server", &eli, 821, "bob 127.0.0.1 9001", &bob, 821, "127.0.0.1 9001"},
      {"redirect, server behind", &eli, 821, "carl 127.0.0.1 9002", &carl, 821, "127.0.0.1 9002"},
      {"cycle, next server", &eli, 822, "bob meta.example", &bob, 822, "meta.example"},
      {"cycle, server behind", &eli, 822, "carl meta.example", &carl, 822, "meta.example"},
      {"ping, next server", &ann, 751, "bob", &bob, 751, "ann"},
      {"ping, server behind", &ann, 751, "carl", &carl, 751, "ann"},
      {"data-port error, next server", &ann, 626, "bob", &bob, 626, "ann"},
      {"data-port error, server behind", &ann, 626, "carl", &carl, 626, "ann"},
      {"anonymous message, next server", &eli, 8121, "bob hello", &bob, 205, "Server hello"},
      {"anonymous message, server behind", &eli, 8121, "carl hello", &carl, 205, "Server hello"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    (void)item.receiver->drain(100ms);
    item.sender->send(item.type, item.payload);
    auto got = item.receiver->read_until(
        [&](const ClientFrame& f) { return f.type == item.expected_type && f.payload == item.expected; }, 10s);
    EXPECT_TRUE(!got.empty() && got.back().type == item.expected_type && got.back().payload == item.expected)
        << describe(got);
  }
  EXPECT_FALSE(HasFailure()) << logs();

  a->stop();
  b->stop();
  c->stop();
}

}  // namespace
}  // namespace brellix::testing
