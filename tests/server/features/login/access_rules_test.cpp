// Access-rule matching with the resolved-address cache, the login check and
// the reflection of reflect-ban rules.
#include "features/login/access_rules.h"

#include <gtest/gtest.h>

#include <thread>

#include "persistence/accounts/ban_store.h"
#include "testkit/operation_fixture.h"
#include "testkit/peer_addresses.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using persistence::AccessRule;
using persistence::AccessRuleAction;
using persistence::AccessRuleKind;
using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;

registry::PeerAddress v4(std::string_view text) { return *brellix::testing::registry_address(text); }

TEST(AccessRuleMatching, Table) {
  ResolvedAddressCache cache;
  store_resolved_addresses(cache, 7, {v4("192.0.2.9")});
  struct Case {
    AccessRule rule;
    std::string_view address;
    AccessRuleActions expected;
  };
  const Case cases[] = {
      {{1, "10.0.0.1", AccessRuleKind::Ipv4, AccessRuleAction::DenyAlways, true}, "10.0.0.1", {true, false, false, false}},
      {{1, "10.0.0.0/8", AccessRuleKind::Cidr, AccessRuleAction::DenyBadAuth, true}, "10.9.9.9", {false, true, false, false}},
      {{1, "10.0.0.0/8", AccessRuleKind::Cidr, AccessRuleAction::DenyBadAuth, true}, "2001:db8::1", {}},
      {{1, "10.0.0.0/255.255.0.0", AccessRuleKind::Netmask, AccessRuleAction::ClearConsent, true}, "10.0.3.4",
       {false, false, true, false}},
      {{1, "10.0.0.0/255.255.0.0", AccessRuleKind::Netmask, AccessRuleAction::ClearConsent, true}, "10.1.3.4", {}},
      {{1, "2001:db8::/32", AccessRuleKind::Cidr, AccessRuleAction::ReflectBan, true}, "2001:db8::5",
       {false, false, false, true}},
      {{1, "10.0.0.1", AccessRuleKind::Ipv4, AccessRuleAction::DenyAlways, false}, "10.0.0.1", {}},
      {{7, "host.example", AccessRuleKind::Hostname, AccessRuleAction::DenyAlways, true}, "192.0.2.9",
       {true, false, false, false}},
      {{8, "other.example", AccessRuleKind::Hostname, AccessRuleAction::DenyAlways, true}, "192.0.2.9", {}},
      {{1, "not a value!", AccessRuleKind::Hostname, AccessRuleAction::DenyAlways, true}, "10.0.0.1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_access_rules({c.rule}, v4(c.address), &cache), c.expected) << c.rule.value << " " << c.address;
  }
  prune_resolved_addresses(cache, {});
  EXPECT_TRUE(resolved_addresses(cache, 7).empty());
}

class AccessRules : public OperationTest {
 protected:
  CommandRuntime rules_runtime() {
    auto runtime = this->runtime();
    runtime.access_rules = database_;
    runtime.resolved_rule_addresses = std::make_shared<ResolvedAddressCache>();
    return runtime;
  }
  void add_rule(std::string_view value, AccessRuleAction action, bool enabled = true) {
    ASSERT_TRUE(persistence::insert_access_rule(persistence::AccessRuleStore{database_}, value, action, enabled));
  }
  std::vector<Broadcast> relayed(std::size_t count) {
    (void)brellix::testing::wait_until(
        [&] {
          std::lock_guard lock(relay_->mutex);
          return relay_->broadcasts.size() >= count;
        },
        std::chrono::seconds(1), std::chrono::milliseconds(2));
    std::lock_guard lock(relay_->mutex);
    return relay_->broadcasts;
  }
};

TEST_F(AccessRules, LoginCheck) {
  EXPECT_EQ(run(evaluate_login_access_rules(runtime(), v4("10.0.0.1"))), AccessRuleActions{});
  add_rule("10.0.0.0/8", AccessRuleAction::DenyAlways);
  add_rule("10.0.0.1", AccessRuleAction::ClearConsent, false);
  EXPECT_EQ(run(evaluate_login_access_rules(rules_runtime(), v4("10.0.0.1"))), (AccessRuleActions{true, false, false, false}));
  EXPECT_EQ(run(evaluate_login_access_rules(rules_runtime(), v4("11.0.0.1"))), AccessRuleActions{});
}

TEST_F(AccessRules, ReflectionAddsOneBanAndTellsOnce) {
  install_relay();
  auto op = log_in("op", 2);
  add_rule("10.0.0.0/8", AccessRuleAction::ReflectBan);
  add_rule("10.0.0.0/16", AccessRuleAction::ReflectBan);
  add_rule("10.0.0.0/24", AccessRuleAction::ReflectBan, false);
  auto runtime = rules_runtime();
  run(reflect_access_rule_bans(runtime, scheduler_.executor(), v4("10.0.0.7")));
  auto ban = persistence::find_ban_by_mask(*database_, "*!10.0.0.7");
  ASSERT_TRUE(ban && *ban);
  EXPECT_EQ((*ban)->admin, "server: srv");
  EXPECT_EQ((*ban)->reason, "access restriction rule");
  EXPECT_EQ((*ban)->expires_at - (*ban)->banned_at, 604800);
  EXPECT_EQ(drain_runtime(op),
            (std::vector<ReceivedFrame>{{404, "<server srv> banned *!10.0.0.7 for 7d 0h 0m 0s: access restriction rule"}}));
  // Relayed as this server's own message: the link side skips only what
  // came from a link.
  EXPECT_EQ(relayed(1),
            (std::vector<Broadcast>{{8022, "", "*!10.0.0.7 srv 604800 \"access restriction rule\" 0", false}}));
  // A second login finds the ban: no notice, no relay.
  run(reflect_access_rule_bans(runtime, scheduler_.executor(), v4("10.0.0.7")));
  EXPECT_TRUE(drain_runtime(op).empty());
  EXPECT_EQ(relayed(2).size(), 1u);

  // With the operator notice off the ban is stored and relayed, not announced.
  runtime.wallop_server_bans = std::make_shared<std::atomic<bool>>(false);
  run(reflect_access_rule_bans(runtime, scheduler_.executor(), v4("10.0.0.8")));
  EXPECT_TRUE(drain_runtime(op).empty());
  EXPECT_EQ(relayed(2).size(), 2u);
}

}  // namespace
}  // namespace brellix::features
