// Access rule values and the rule store.
#include "persistence/accounts/access_rules.h"

#include <gtest/gtest.h>

#include "account_fixture.h"

namespace brellix::persistence {
namespace {

TEST(AccessRuleValues, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<AccessRuleValue> value;
    AccessRuleValueError error = AccessRuleValueError::Invalid;
  };
  const Case cases[] = {
      {" 10.0.0.1 ", AccessRuleValue{AccessRuleKind::Ipv4, "10.0.0.1"}},
      {"2001:DB8::1", AccessRuleValue{AccessRuleKind::Ipv6, "2001:db8::1"}},
      {"10.0.0.7/+08", AccessRuleValue{AccessRuleKind::Cidr, "10.0.0.7/8"}},
      {"2001:db8::1 / 64", AccessRuleValue{AccessRuleKind::Cidr, "2001:db8::1/64"}},
      {"10.0.0.0/255.255.0.0", AccessRuleValue{AccessRuleKind::Netmask, "10.0.0.0/16"}},
      {"10.0.0.0/0.0.0.0", AccessRuleValue{AccessRuleKind::Netmask, "10.0.0.0/0"}},
      {"Host-1.Example.ORG", AccessRuleValue{AccessRuleKind::Hostname, "host-1.example.org"}},
      {"\u3000 ", std::nullopt, AccessRuleValueError::Empty},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/255.0.255.0", std::nullopt},
      {"2001:db8::/255.0.0.0", std::nullopt},
      {"010.0.0.1/8", std::nullopt},
      {"1234", std::nullopt},
      {"-bad.example", std::nullopt},
      {"a..b", std::nullopt},
      {"trailing.", std::nullopt},
      {"under_score.org", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_access_rule_value(c.text);
    if (c.value) {
      EXPECT_EQ(parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
  EXPECT_EQ(describe(AccessRuleValueError::Empty), "access rule value is required");
}

class AccessRules : public testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    store_ = AccessRuleStore{std::make_shared<const MainDatabase>(database_)};
  }
  AccessRuleStore store_;
};

TEST_F(AccessRules, StoreLifecycle) {
  auto first = insert_access_rule(store_, "  10.0.0.0/255.0.0.0 ", AccessRuleAction::ReflectBan, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (AccessRule{1, "10.0.0.0/255.0.0.0", AccessRuleKind::Netmask, AccessRuleAction::ReflectBan, true}));
  ASSERT_TRUE(insert_access_rule(store_, "Host.Example", AccessRuleAction::DenyBadAuth, false));
  EXPECT_EQ(text_of("SELECT group_concat(value || ':' || kind || ':' || action || ':' || enabled, ',') FROM "
                    "access_control_rules"),
            "10.0.0.0/255.0.0.0:netmask:reflect-ban:1,Host.Example:hostname:deny-bad-auth:0");

  auto empty = insert_access_rule(store_, "   ", AccessRuleAction::DenyAlways, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, AccessRuleErrorKind::InvalidValue);
  EXPECT_EQ(empty.error().reason, AccessRuleValueError::Empty);
  auto long_value = insert_access_rule(store_, std::string(256, 'a'), AccessRuleAction::DenyAlways, true);
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error().reason, AccessRuleValueError::Invalid);

  EXPECT_EQ(set_access_rule_enabled(store_, 2, true), true);
  EXPECT_EQ(set_access_rule_enabled(store_, 99, true), false);
  auto deleted = delete_access_rule(store_, 1);
  ASSERT_TRUE(deleted && deleted->has_value());
  EXPECT_EQ((*deleted)->value, "10.0.0.0/255.0.0.0");
  EXPECT_EQ(delete_access_rule(store_, 1).value(), std::nullopt);
  auto next = insert_access_rule(store_, "::1", AccessRuleAction::ClearConsent, true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 3);  // ids are never reused
  auto listed = list_access_rules(store_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE(listed->front().enabled);

  exec("PRAGMA ignore_check_constraints = 1; UPDATE access_control_rules SET kind = 'IPV6' WHERE id = 3");
  EXPECT_EQ(list_access_rules(store_).error().kind, AccessRuleErrorKind::Sqlite);
}

}  // namespace
}  // namespace brellix::persistence
