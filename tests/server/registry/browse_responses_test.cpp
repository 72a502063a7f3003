#include "registry/browse_responses.h"

#include <gtest/gtest.h>

#include "registry/user_egress.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

// Puts the asker's plan as the browse brokering does (which keeps a waiting
// plan; these tests replace it).
bool insert_browse_response_plan(UserEgress& egress, std::string_view asker, BrowseResponsePlan plan) {
  auto locked = egress.browse_responses().plans().lock();
  if (!locked) return false;
  (*locked)->insert_or_assign(name_key(asker), std::move(plan));
  return true;
}


using testing::log_in;
using testing::login_of;

protocol::Message message(std::uint16_t type, std::string payload) {
  return {type, protocol::SharedBytes::copy_of(payload)};
}

struct Fixture {
  std::shared_ptr<SessionRegistry> registry = SessionRegistry::create();
  std::shared_ptr<UserEgress> egress = UserEgress::create(registry, RemoteUserTable::create(), 64);
};

TEST(BrowseRoutes, StreamFromTheExpectedLinkUntilTheEndOfTheList) {
  Fixture f;
  auto receiver = open_browse_response_route(*f.egress, "Ann", 1, {7, 3});
  ASSERT_TRUE(receiver.has_value());
  EXPECT_FALSE(open_browse_response_route(*f.egress, "ann", 4, {7, 3}).has_value());  // the first stays
  EXPECT_EQ(route_browse_response(*f.egress, "ann", {8, 3}, protocol::Encoding::Cp932, message(212, "x")), 3);
  EXPECT_EQ(route_browse_response(*f.egress, "ann", {7, 3}, protocol::Encoding::Cp932, message(212, "bob \"a.mp3\"")), 0);
  EXPECT_EQ(route_browse_response(*f.egress, "ann", {7, 3}, protocol::Encoding::Cp932, message(212, "full")), 3);  // queue full
  EXPECT_EQ(route_browse_response(*f.egress, "ann", {7, 3}, protocol::Encoding::Cp932, message(213, "\x81")), 3);  // not CP932
  EXPECT_EQ(route_browse_response(*f.egress, "ann", {7, 3}, protocol::Encoding::Cp932, message(213, "bob")), 3);   // full, still ends
  EXPECT_EQ(route_browse_response(*f.egress, "ann", {7, 3}, protocol::Encoding::Cp932, message(213, "bob")), 255);
  auto entry = receiver->try_receive();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->text, "bob \"a.mp3\"");
  EXPECT_EQ(receiver->try_receive().error(), runtime::QueueError::Closed);
}

TEST(BrowsePlans, ClaimedOnceByTheSameAskerAndSource) {
  Fixture f;
  auto ann = log_in(*f.registry, login_of("ann"));
  auto source = std::make_shared<int>(1);
  auto plan_for = [&](std::string payload) {
    BrowseResponsePlan plan;
    plan.asker_state = f.registry->snapshot_session(ann->key)->value();
    plan.asker = ann->key;
    plan.final_payload = protocol::SharedBytes::copy_of(payload);
    plan.final_type = 213;
    plan.source = source;
    return plan;
  };
  ASSERT_TRUE(insert_browse_response_plan(*f.egress, "ann", plan_for("bob")));
  EXPECT_FALSE(claim_browse_response_plan(*f.egress, "ann", {SessionId::random(), 1}, source, std::nullopt, {}, {}));
  EXPECT_FALSE(claim_browse_response_plan(*f.egress, "ann", ann->key, std::make_shared<int>(1), std::nullopt, {}, {}));
  auto claimed = claim_browse_response_plan(*f.egress, "ANN", ann->key, source, std::nullopt, {}, {});
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->frame.view().substr(4), "bob");
  EXPECT_FALSE(claim_browse_response_plan(*f.egress, "ann", ann->key, source, std::nullopt, {}, {}));

  // A final frame over the maximum payload drops the plan.
  ASSERT_TRUE(insert_browse_response_plan(*f.egress, "ann", plan_for(std::string(100, 'x'))));
  EXPECT_FALSE(claim_browse_response_plan(*f.egress, "ann", ann->key, source, std::nullopt, {}, {}));
  EXPECT_TRUE((*f.egress->browse_responses().plans().lock())->empty());
}

}  // namespace
}  // namespace brellix::registry
