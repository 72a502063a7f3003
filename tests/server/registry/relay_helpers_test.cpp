#include "registry/relay_helpers.h"

#include <gtest/gtest.h>

#include "registry/listener_status.h"
#include "registry/relayed_channel_changes.h"
#include "registry/user_egress.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

TEST(RelayParsing, StrictNumbersAndTheFirstSpace) {
  EXPECT_EQ(parse_optional_u16("+65535"), 65535);
  for (std::string_view bad : {"65536", "-1", "+", "", "1x"}) EXPECT_FALSE(parse_optional_u16(bad).has_value()) << bad;
  EXPECT_FALSE(parse_optional_u16(std::nullopt).has_value());
  EXPECT_EQ(parse_optional_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(parse_optional_i64("9223372036854775808").has_value());
  EXPECT_FALSE(parse_optional_i64("-").has_value());
  EXPECT_EQ(parse_optional_i64("+42"), 42);
  auto parts = split_at_first_space("a b c");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->first, "a");
  EXPECT_EQ(parts->second, "b c");
  EXPECT_FALSE(split_at_first_space("abc").has_value());
}

TEST(RelayNameLists, TheNameRuleAppliesToNamesAndEntries) {
  std::vector<std::string> list{std::string(33, 'a'), "Bob"};
  EXPECT_TRUE(list_contains_valid_name(&list, "BOB"));
  EXPECT_FALSE(list_contains_valid_name(&list, std::string(32, 'a')));  // a 33-byte entry never matches
  EXPECT_FALSE(list_contains_valid_name(nullptr, "bob"));
  EXPECT_TRUE(valid_name_not_in_keys({}, "carol"));
  EXPECT_FALSE(valid_name_not_in_keys({}, std::string(33, 'c')));
  EXPECT_FALSE(valid_name_not_in_keys({}, "a\rb"));
  EXPECT_FALSE(valid_name_not_in_keys({"carol"}, "CaRoL"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(format_elapsed_millis(t0, std::nullopt), "-");
  EXPECT_EQ(format_elapsed_millis(t0, t0 + std::chrono::milliseconds(1500)), "1500");
  EXPECT_EQ(format_elapsed_millis(t0, t0 - std::chrono::seconds(1)), "0");
  EXPECT_TRUE(recipients_or_empty(std::unexpected(SessionRegistryError::LockPoisoned)).empty());
}

TEST(RelaySteps, HandedListsCopiesAndTargetDescriptions) {
  EXPECT_TRUE(record_list_contains_name(std::vector<std::string>{"Bob"}, "bob"));
  EXPECT_FALSE(record_list_contains_name(std::nullopt, "bob"));
  EXPECT_EQ(copy_shared_bytes_to_vec(protocol::SharedBytes::copy_of("ab")), "ab");
  EXPECT_FALSE(copy_shared_bytes_to_vec(std::nullopt));
  EXPECT_EQ(clone_optional_bytes(std::string_view("x")), "x");
  EXPECT_FALSE(clone_optional_bytes(std::nullopt));
  EXPECT_EQ(second_text_or_first({"first", std::nullopt}), "first");
  EXPECT_EQ(second_text_or_first({"first", "second"}), "second");

  auto registry = SessionRegistry::create();
  auto login = login_of("Local");
  login.identity.login_value = 7;
  auto local = log_in(*registry, login);
  ASSERT_TRUE(local);
  auto described = local_target_description(registry->snapshot_session(local->key)->value());
  EXPECT_EQ(described, (TargetDescription{"Local", false, 7}));
  EXPECT_FALSE(local_target_description(std::nullopt));

  auto remote = RemoteUserTable::create();
  RemoteUserRecord far;
  far.nick = "Far";
  far.login_value = 9;
  far.link_generation = 1;
  ASSERT_TRUE(remote->register_remote_user(far));
  EXPECT_EQ(remote_target_fallback(*remote, "far", std::nullopt), (TargetDescription{"Far", true, 9}));
  EXPECT_EQ(remote_target_fallback(*remote, "far", described), described);
  EXPECT_FALSE(remote_target_fallback(*remote, "nobody", std::nullopt));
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

TEST(BrowsePlanSteps, LinkPairChecksAndTheWrite) {
  auto registry = SessionRegistry::create();
  auto egress = UserEgress::create(registry, RemoteUserTable::create(), 2048);
  auto ann = log_in(*registry, login_of("ann"));
  auto source = std::make_shared<int>(1);
  BrowseResponsePlan plan;
  plan.asker_state = registry->snapshot_session(ann->key)->value();
  plan.asker = ann->key;
  plan.source = source;
  plan.link_pair = {5, 9};
  ASSERT_TRUE(insert_browse_response_plan(*egress, "ann", plan));
  EXPECT_EQ(check_plan_link(*egress, "ann", {5, 9}), 0);
  EXPECT_EQ(check_plan_link(*egress, "ann", {5, 8}), 1);
  EXPECT_EQ(check_plan_link(*egress, "bob", {5, 9}), 2);
  EXPECT_TRUE(snapshot_unclaimed_plan(*egress, "ann", {5, 9}).has_value());
  EXPECT_FALSE(snapshot_unclaimed_plan(*egress, "ann", {5, 8}).has_value());
  auto egress_of = registry->snapshot_session(ann->key)->value().egress;
  EXPECT_FALSE(write_plan_response(*egress, "ann", source, {5, 9}, false, try_reserve_outbound(egress_of).value(),
                                   protocol::SharedBytes::copy_of("x")));
  EXPECT_TRUE(write_plan_response(*egress, "ann", source, {5, 9}, true, try_reserve_outbound(egress_of).value(),
                                  protocol::SharedBytes::copy_of("y")));
  EXPECT_EQ(ann->outbound.size(), 1u);
}

TEST(ListenerStatus, StatesErrorIdsAndEndpointIdentity) {
  auto v4 = ListenerEndpoint{8888, PeerAddress::v4(0, 0, 0, 0)};
  auto mapped = ListenerEndpoint{8888, *PeerAddress::parse("::ffff:0.0.0.0")};
  ListenerRuntimeTable table;
  EXPECT_FALSE(lookup_listener_endpoint_status(table, v4).has_value());
  auto health = std::make_shared<std::atomic<std::uint8_t>>(0);
  table.emplace(v4, listener_runtime::Serving{health});
  EXPECT_FALSE(lookup_listener_endpoint_status(table, mapped).has_value());
  EXPECT_FALSE(lookup_listener_endpoint_status(table, {8889, v4.address}).has_value());
  struct Case {
    std::uint8_t health, state;
    std::optional<std::string> error;
  };
  for (auto c : {Case{0, 0, {}}, Case{1, 1, {}}, Case{2, 3, "OPENNAP_ACCEPT_FAILED"}, Case{3, 2, {}}}) {
    health->store(c.health);
    auto status = lookup_listener_endpoint_status(table, v4).value();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.error_id, c.error);
  }
  table.emplace(mapped, listener_runtime::Failed{"OPENNAP_BIND_FAILED"});
  auto failed = lookup_listener_endpoint_status(table, mapped).value();
  EXPECT_EQ(listener_state_word(failed.state), "error");
  EXPECT_EQ(failed.error_id, "OPENNAP_BIND_FAILED");
  EXPECT_TRUE(endpoint_not_in_set({}, v4));
  ListenerEndpointSet set{{v4}, 0, ListenerEndpointHash{}};
  EXPECT_FALSE(endpoint_not_in_set(set, v4));
  EXPECT_TRUE(endpoint_not_in_set(set, mapped));
}

}  // namespace
}  // namespace brellix::registry
