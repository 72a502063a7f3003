// Two built servers linked on loopback: a login refused for reconnecting too
// fast on alpha, whose link settings redirect such logins, is told of beta
// (a linked server with room, by the session limit its link reported) in a
// redirect (821) ahead of the refusal text, which it still gets; a linked
// server whose row takes no redirected users is never named.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "testkit/serve_nodes.h"

namespace brellix::testing {
namespace {

using namespace std::chrono_literals;

class ServeReconnectRedirect : public ServeNodesTest {};

TEST_F(ServeReconnectRedirect, ARefusedReconnectIsPointedAtALinkedServerWithRoom) {
  NodeSetup redirecting;
  redirecting.locale = settings::ProtocolLocale::En;
  redirecting.sql = "UPDATE server_link_settings SET redirect_enabled = 1;";
  redirecting.adjust = [](settings::OpenNapSettings& settings) { settings.reconnect_cooldown_enabled = true; };
  NodeSetup roomy;
  roomy.adjust = [](settings::OpenNapSettings& settings) { settings.max_sessions = 100; };
  auto a = node("alpha.test", {{"ann", "annpass1", 1}}, redirecting);
  auto b = node("beta.test", {{"bob", "bobpass1", 1}}, roomy);
  a->start();
  b->start();
  a->add_link(*b);
  b->add_link(*a);
  const std::string redirect = "beta.test " + std::to_string(b->port());

  // A wrong password keeps the address out for the reconnect window; the
  // next login is refused for it, with the redirect once the link is up.
  std::vector<ClientFrame> answer;
  bool closed_before_the_text = false;
  (void)wait_until(
      [&] {
        ServeClient wrong(a->port());
        wrong.send(2, "ann wrongpass 6699 \"test-client 1.0\" 3");
        (void)wrong.read_until(is_login_answer);
        ServeClient again(a->port());
        again.send(2, "ann annpass1 6699 \"test-client 1.0\" 3");
        try {
          answer = again.read_until(is_login_answer);
        } catch (const boost::system::system_error&) {
          closed_before_the_text = true;
          return true;
        }
        return !answer.empty() && answer.front().type == 821;
      },
      30s, 500ms);
  ASSERT_FALSE(closed_before_the_text) << "the connection ended without the refusal text\n" << a->log();
  ASSERT_GE(answer.size(), 2u) << describe(answer) << a->log();
  EXPECT_EQ(answer.front().type, 821) << describe(answer) << a->log();
  EXPECT_EQ(answer.front().payload, redirect);
  EXPECT_EQ(answer.back().type, 0) << describe(answer);
  EXPECT_EQ(answer.back().payload, "reconnecting too fast");
}

// The same with alpha's row for beta saying it takes no redirected users:
// once the link carries users, the refusal comes alone.
TEST_F(ServeReconnectRedirect, ARowThatTakesNoRedirectsIsNeverNamed) {
  NodeSetup redirecting;
  redirecting.locale = settings::ProtocolLocale::En;
  redirecting.sql = "UPDATE server_link_settings SET redirect_enabled = 1;";
  NodeSetup roomy;
  roomy.adjust = [](settings::OpenNapSettings& settings) { settings.max_sessions = 100; };
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"amy", "amypass1", 1}}, redirecting);
  auto b = node("beta.test", {{"bob", "bobpass1", 1}}, roomy);
  a->start();
  b->start();
  nlohmann::json row;
  row["hostname"] = b->name();
  row["port"] = b->port();
  row["enabled"] = true;
  row["password"] = "linkpass";
  row["remotePassword"] = "linkpass";
  row["lanOverrideIp"] = "127.0.0.1";
  row["reconnectSeconds"] = 1;
  row["authentication"] = "password";
  row["redirectTarget"] = false;
  auto stored = a->call("POST", "/api/v1/admin/linked-servers", row.dump());
  ASSERT_EQ(stored.status, 201u) << stored.body;
  b->add_link(*a);
  ServeClient amy(a->port());
  ASSERT_TRUE(logged_in(amy, "amy amypass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  ASSERT_EQ(message_until_delivered(amy, bob, "bob", "linked", 30s), "amy linked") << a->log() << b->log();

  ServeClient wrong(a->port());
  wrong.send(2, "ann wrongpass 6699 \"test-client 1.0\" 3");
  (void)wrong.read_until(is_login_answer);
  ServeClient again(a->port());
  again.send(2, "ann annpass1 6699 \"test-client 1.0\" 3");
  const auto answer = again.read_until(is_login_answer);
  ASSERT_EQ(answer.size(), 1u) << describe(answer) << a->log();
  EXPECT_EQ(answer.front().type, 0);
  EXPECT_EQ(answer.front().payload, "reconnecting too fast");
}

}  // namespace
}  // namespace brellix::testing
