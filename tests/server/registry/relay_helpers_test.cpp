#include "registry/relay_helpers.h"

#include <gtest/gtest.h>

#include "registry/relayed_channel_changes.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

TEST(RelayNameLists, TheNameRuleAppliesToNamesAndEntries) {
  std::vector<std::string> list{std::string(33, 'a'), "Bob"};
  EXPECT_TRUE(list_contains_valid_name(&list, "BOB"));
  EXPECT_FALSE(list_contains_valid_name(&list, std::string(32, 'a')));  // a 33-byte entry never matches
  EXPECT_FALSE(list_contains_valid_name(nullptr, "bob"));
  EXPECT_FALSE(list_contains_valid_name(&list, "a\rb"));
}

TEST(RelayedChannelChange, LocalFirstThenRemoteWithItsMembership) {
  auto registry = SessionRegistry::create();
  auto remote = RemoteUserTable::create(registry->admission_lock());
  RemoteUserRecord rob;
  rob.nick = "Rob";
  rob.link_generation = 1;
  rob.route_id = 1;
  ASSERT_TRUE(remote->register_remote_user(rob)->added);
  ASSERT_TRUE(remote->set_remote_user_channels("rob", {"#Jazz"}).value());
  RemoteUserRecord twin = rob;
  twin.nick = "ann";
  ASSERT_TRUE(remote->register_remote_user(twin)->added);
  ASSERT_TRUE(log_in(*registry, login_of("Ann")));

  std::vector<std::pair<std::string, bool>> calls;
  auto change = [&calls](std::string_view, std::string_view display, bool member) {
    calls.emplace_back(std::string(display), member);
    return 7;
  };
  auto local = run_relayed_channel_change(*registry, *remote, "#jazz", "ANN", change);
  EXPECT_EQ(std::get<int>(local), 7);
  auto remote_member = run_relayed_channel_change(*registry, *remote, "#JAZZ", "rob", change);
  EXPECT_EQ(std::get<int>(remote_member), 7);
  auto remote_other = run_relayed_channel_change(*registry, *remote, "#rock", "rob", change);
  EXPECT_EQ(std::get<int>(remote_other), 7);
  auto unknown = run_relayed_channel_change(*registry, *remote, "#jazz", "nobody", change);
  EXPECT_TRUE(std::holds_alternative<RelayedTargetUnknown>(unknown));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<std::string, bool>{"Ann", false}));
  EXPECT_EQ(calls[1], (std::pair<std::string, bool>{"Rob", true}));
  EXPECT_EQ(calls[2], (std::pair<std::string, bool>{"Rob", false}));
}

}  // namespace
}  // namespace brellix::registry
