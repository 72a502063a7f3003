// The fixture of the linked-server end-to-end tests: built servers on
// loopback, each with its own data root, ports and accounts, and the
// steps of the line of three, defined beside its test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "testkit/serve_nodes.h"

namespace brellix::testing {

class MultiProcessLink : public ServeNodesTest {
 protected:
  std::unique_ptr<ServeNode> node(std::string name, const NodeAccounts& accounts, std::string sql = {}) {
    return ServeNodesTest::node(std::move(name), accounts, NodeSetup{std::move(sql), std::nullopt});
  }

  // Whether the server of `client` shows `name` online (a whois answered
  // with 604).
  static bool whois_online(ServeClient& client, const std::string& name) {
    (void)client.drain(std::chrono::milliseconds(100));
    client.send(603, name);
    auto answer = client.read_until(
        [](const ClientFrame& f) { return f.type == 604 || f.type == 404 || f.type == 605; }, std::chrono::seconds(3));
    return !answer.empty() && answer.back().type == 604;
  }

  // The steps of the line of three (A-B-C), defined beside its test.
  void refuse_wrong_passwords_both_ways(ServeNode& b, ServeNode& c);
  void link_the_line(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann, ServeClient& cid);
  void late_users_are_known_two_hops_away(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                          ServeClient& mod, ServeClient& cid, ServeClient& dee, ServeClient& amy);
  void channel_joins_and_parts_cross(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann, ServeClient& cid,
                                     ServeClient& dee, ServeClient& amy);
  void a_quitter_is_gone_everywhere(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann, ServeClient& bob,
                                    std::unique_ptr<ServeClient>& dee);
  void a_killed_user_is_gone_everywhere(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                        ServeClient& bob, ServeClient& cid, ServeClient& mod,
                                        std::unique_ptr<ServeClient>& dee);
  void a_late_share_is_found(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann, ServeClient& eve,
                             std::chrono::steady_clock::time_point linked_at);
  void time_online_counts_from_the_far_login(ServeClient& ann, std::chrono::steady_clock::time_point cid_since,
                                             std::chrono::steady_clock::time_point eve_since);
  void killing_the_middle_parts_the_channels(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                             ServeClient& cid);
  void the_line_heals_after_a_restart(ServeNode& a, ServeNode& b, ServeNode& c, ServeClient& ann,
                                      ServeClient& cid, ServeClient& eve);

  // Gone: whois answers that nobody of the name is known. Keeps the answer
  // in last_answer_ for the failure message.
  bool unknown(ServeClient& client, const std::string& name);

  std::string last_answer_;  // the latest whois answer a line step looked at
};

inline bool has_line(const std::string& log, std::string_view text) { return log.find(text) != std::string::npos; }

// The servers a test starts while it lives carry requests and searches over
// a link once it is two seconds old instead of a minute (the test knob; the
// quiet time itself is checked on the manual clock in the link traffic tests).
class ShortLinkQuietTime {
 public:
  ShortLinkQuietTime() { ::setenv("BRELLIX_TEST_LINK_QUIET_SECONDS", "2", 1); }
  ~ShortLinkQuietTime() { ::unsetenv("BRELLIX_TEST_LINK_QUIET_SECONDS"); }
  ShortLinkQuietTime(const ShortLinkQuietTime&) = delete;
  ShortLinkQuietTime& operator=(const ShortLinkQuietTime&) = delete;
};

}  // namespace brellix::testing
