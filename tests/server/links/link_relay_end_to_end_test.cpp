// Two built servers linked on loopback: an operator's change of a user of
// the other server, its data port (613) or its link speed (625), reaches
// that server and is applied there; a cloaked user of the other server whose
// level crosses Moderator appears to or leaves this server's members; the
// transfer figures in the whois of a user of the other server; the end of a
// browse of a user of the other server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/links/multi_process_link.h"
#include "testkit/serve_nodes.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using namespace std::chrono_literals;

class ServeLinkRelay : public ServeNodesTest {};

TEST_F(ServeLinkRelay, AnOperatorsPortAndSpeedChangesReachTheTargetsServer) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"adm", "admpass1", 3}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  a->start();
  b->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient adm(a->port());
  ASSERT_TRUE(logged_in(adm, "adm admpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "linked", 20s), "ann linked") << a->log() << b->log();

  // The data port: bob's client is told its new port by its own server.
  (void)bob.drain(100ms);
  adm.send(613, "bob 7000");
  auto told = bob.read_until([](const ClientFrame& f) { return f.type == 613; }, 5s);
  ASSERT_FALSE(told.empty()) << a->log() << b->log();
  EXPECT_EQ(told.back().type, 613) << describe(told) << a->log() << b->log();
  EXPECT_EQ(told.back().payload, "7000");

  // The speed: bob's server answers its new speed.
  adm.send(625, "bob 5");
  std::string speed;
  (void)wait_until(
      [&] {
        (void)bob.drain(50ms);
        bob.send(600, "bob");
        auto answer = bob.read_until([](const ClientFrame& f) { return f.type == 601; }, 2s);
        if (!answer.empty() && answer.back().type == 601) speed = answer.back().payload;
        return speed == "bob 5";
      },
      kDefaultWaitBound, 100ms);
  EXPECT_EQ(speed, "bob 5") << a->log() << b->log();

  a->stop();
  b->stop();
}

// A cloaked Moderator of the other server is hidden from this server's
// ordinary members of his channel; made a User by an operator here, he
// appears to them at once.
TEST_F(ServeLinkRelay, ACloakedLinkedUserMadeAUserAppearsToTheChannelsMembers) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"adm", "admpass1", 3}});
  auto b = node("beta.test", {{"bob", "bobpass1", 2}});
  a->start();
  b->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient adm(a->port());
  ASSERT_TRUE(logged_in(adm, "adm admpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "linked", 20s), "ann linked") << a->log() << b->log();
  const auto about_bob = [](std::uint16_t type) {
    return [type](const ClientFrame& f) { return f.type == type && f.payload.starts_with("#lobby bob "); };
  };
  ann.send(400, "#lobby");
  ASSERT_FALSE(ann.read_until([](const ClientFrame& f) { return f.type == 405; }, 5s).empty());
  bob.send(400, "#lobby");
  ASSERT_FALSE(ann.read_until(about_bob(406), 10s).empty()) << a->log() << b->log();

  // Cloaked, he leaves ann's view of the channel.
  bob.send(652, "");
  ASSERT_FALSE(ann.read_until(about_bob(407), 10s).empty()) << a->log() << b->log();

  adm.send(606, "bob user");
  auto shown = ann.read_until(about_bob(406), 10s);
  ASSERT_FALSE(shown.empty()) << a->log() << b->log();
  EXPECT_EQ(shown.back().type, 406) << describe(shown);
  // Still cloaked, made a Moderator again: he leaves ann's view once more.
  adm.send(606, "bob moderator");
  EXPECT_FALSE(ann.read_until(about_bob(407), 10s).empty()) << a->log() << b->log();

  a->stop();
  b->stop();
}

// The whois of a user of the other server shows his current downloads and
// uploads where his own server shows them, and his totals in the long form.
TEST_F(ServeLinkRelay, ALinkedUsersWhoisKeepsCurrentTransfersApartFromTotals) {
  auto a = node("alpha.test", {{"mod", "modpass1", 2}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  a->start();
  b->start();
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  // Three downloads started and one finished, one upload started: two and
  // one now, totals three and one.
  for (const std::uint16_t type : {218, 218, 218, 219, 220}) bob.send(type, "");
  const auto whois_fields = [](ServeClient& client) {
    (void)client.drain(50ms);
    client.send(603, "bob");
    const auto answer = client.read_until([](const ClientFrame& f) { return f.type == 604 || f.type == 404; }, 2s);
    return answer.empty() || answer.back().type != 604 ? std::vector<std::string>{} : fields_of(answer.back().payload);
  };
  const auto transfers = [](const std::vector<std::string>& fields) {
    return fields.size() < 12 ? std::vector<std::string>{}
                              : std::vector<std::string>{fields[6], fields[7], fields[10], fields[11]};
  };
  const std::vector<std::string> expected{"2", "1", "3", "1"};
  ASSERT_EQ(transfers(whois_fields(bob)), expected) << b->log();

  a->add_link(*b);
  b->add_link(*a);
  ServeClient mod(a->port());
  ASSERT_TRUE(logged_in(mod, "mod modpass1 6699 \"test-client 1.0\" 3"));
  std::vector<std::string> seen;
  (void)wait_until(
      [&] {
        seen = whois_fields(mod);
        return !seen.empty();
      },
      20s, 200ms);
  ASSERT_GE(seen.size(), 12u) << a->log() << b->log();
  EXPECT_EQ(seen[4], "Remote");
  EXPECT_EQ(transfers(seen), expected);

  a->stop();
  b->stop();
}

// A browse of a user of the other server, named in other letter case: the
// list ends with the 213 that server builds, the name as its session spells
// it, the address for a Moderator or an Admin and 0 for a User.
TEST_F(ServeLinkRelay, ALinkedBrowseEndsWithTheTargetsSpellingAndTheAddressForStaff) {
  const ShortLinkQuietTime quiet;
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"amy", "amypass1", 1}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}, {"mod", "modpass1", 2}, {"adm", "admpass1", 3}});
  a->start();
  b->start();
  ServeClient amy(a->port());
  ASSERT_TRUE(logged_in(amy, "amy amypass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  ServeClient mod(b->port());
  ASSERT_TRUE(logged_in(mod, "mod modpass1 6699 \"test-client 1.0\" 3"));
  ServeClient adm(b->port());
  ASSERT_TRUE(logged_in(adm, "adm admpass1 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(bob, amy, "amy", "linked", 20s), "bob linked") << a->log() << b->log();
  // Ann comes in over the running link, sharing one file.
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ann.send(100, R"("C:\share\ann.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  ASSERT_EQ(message_until_delivered(bob, ann, "ann", "here", 20s), "bob here") << a->log() << b->log();

  struct Case {
    ServeClient* by;
    std::string end;
  };
  const Case cases[] = {{&bob, "ann 0"}, {&mod, "ann 16777343"}, {&adm, "ann 16777343"}};
  // Past the link's quiet time and the share settle time: a browse asked
  // before would end without rows, and its plan would hold back the next.
  std::this_thread::sleep_for(3s);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.end);
    (void)item.by->drain(50ms);
    item.by->send(211, "ANN");
    const auto answer = item.by->read_until([](const ClientFrame& f) { return f.type == 213; }, 10s);
    ASSERT_GE(answer.size(), 2u) << describe(answer) << a->log() << b->log();
    EXPECT_EQ(answer.front().type, 212) << describe(answer);
    EXPECT_EQ(answer.back().type, 213) << describe(answer);
    EXPECT_EQ(answer.back().payload, item.end);
  }

  a->stop();
  b->stop();
}

}  // namespace
}  // namespace brellix::testing
