#include "features/search/linked_browse.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/clock.h"
#include "runtime/task_set.h"
#include "testkit/brokering_fixture.h"
#include "testkit/manual_clock.h"

namespace brellix::features::testing {
namespace {

class SettlingLinks : public FakeLinks {
 public:
  bool settling = false;
  bool route_not_ready(std::uint32_t) override { return settling; }
};

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

protocol::Message message(std::uint16_t type, std::string_view payload) {
  return {type, protocol::SharedBytes::copy_of(payload)};
}

class LinkedBrowse : public BrokeringTest {
 protected:
  brellix::testing::ManualClock clock;
  runtime::TaskSet tasks{scheduler.executor()};
  std::shared_ptr<SettlingLinks> settling_links = std::make_shared<SettlingLinks>();
  const registry::OwningLink route{2, 5};

  BrokeringContext browse_context() {
    auto c = context();
    c.links = settling_links;
    return c;
  }

  LinkedBrowseForward forward(std::size_t requester, std::string target = "bob") {
    LinkedBrowseRequest request{"ann", key(requester), std::move(target), true};
    auto run = forward_linked_browse(browse_context(), std::move(request), clock, tasks);
    auto answer = *scheduler.block_on(std::move(run));
    // The response timer is waiting before the test moves the clock.
    if (answer.handled && !answer.stream) {
      EXPECT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
    }
    return answer;
  }
  void settle() { (void)scheduler.block_on(tasks.join()); }
  // Waits until no more than `left` tasks run (the response timers), taking
  // the ends of those that finished.
  void settle_until(std::size_t left) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tasks.size() > left && std::chrono::steady_clock::now() < give_up) {
      if (!tasks.try_join_next()) std::this_thread::yield();
    }
    EXPECT_LE(tasks.size(), left);
  }
};

TEST_F(LinkedBrowse, AnswersFromTheAskedLinkReachTheRequesterAndTheEndComesOnce) {
  auto ann = join("ann");
  add_remote("bob", 5, 2);
  auto forwarded = forward(ann);
  EXPECT_TRUE(forwarded.handled);
  EXPECT_FALSE(forwarded.stream.has_value());
  ASSERT_EQ(settling_links->sent.size(), 1u);
  EXPECT_EQ(settling_links->sent[0].route_id, 5u);
  EXPECT_EQ(settling_links->sent[0].generation, 2u);
  EXPECT_EQ(settling_links->sent[0].type, 211);
  EXPECT_EQ(settling_links->sent[0].payload, "ann bob");

  ::testing::internal::CaptureStderr();
  auto c = browse_context();
  EXPECT_EQ(route_linked_browse_answer(c, "ann", message(212, "bob \"a.mp3\" 1"), route, protocol::Encoding::Cp932, tasks),
            registry::DeliveryOutcome::Delivered);
  EXPECT_EQ(route_linked_browse_answer(c, "ann", message(212, "bob \"b.mp3\" 1"), {3, 5}, protocol::Encoding::Cp932, tasks),
            registry::DeliveryOutcome::Refused);
  EXPECT_EQ(route_linked_browse_answer(c, "ann", message(213, "bob 167772169"), route, protocol::Encoding::Cp932, tasks),
            registry::DeliveryOutcome::Delivered);
  settle_until(1);
  EXPECT_EQ(route_linked_browse_answer(c, "ann", message(212, "bob \"late.mp3\" 1"), route, protocol::Encoding::Cp932, tasks),
            registry::DeliveryOutcome::Refused);
  // The timer that was started with the browse finds nothing to end.
  clock.advance(kLinkBrowseWindow);
  settle();
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "BRELLIX_LINK_BROWSE_DEGRADED error_id=response-source-mismatch\n"
            "BRELLIX_LINK_BROWSE_DEGRADED error_id=response-plan-missing\n");
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{212, "bob \"a.mp3\" 1"}, {213, "bob 167772169"}}));
}

TEST_F(LinkedBrowse, WithoutAnAnswerTheWindowEndsTheBrowseWithThePreparedEnd) {
  auto ann = join("ann");
  add_remote("bob", 5, 2);
  ASSERT_TRUE(forward(ann).handled);
  ::testing::internal::CaptureStderr();
  clock.advance(kLinkBrowseWindow - std::chrono::seconds(1));
  EXPECT_TRUE(drain_brokering(terminals[ann]).empty());
  clock.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_LINK_BROWSE_DEGRADED error_id=response-timeout\n");
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{213, "bob 0"}}));
}

// The prepared end shows the browsed user's address only to a requester
// who may see addresses.
TEST_F(LinkedBrowse, ThePreparedEndShowsTheAddressToThoseWhoMaySeeIt) {
  auto ann = join("ann");
  registry::RemoteUserRecord bob;
  bob.nick = "bob";
  bob.route_id = 5;
  bob.link_generation = 2;
  bob.login_value = 167772169;
  ASSERT_TRUE(remote_users->register_remote_user(std::move(bob)).has_value());
  LinkedBrowseRequest request{"ann", key(ann), "bob", true};
  request.show_addresses = true;
  auto run = forward_linked_browse(browse_context(), std::move(request), clock, tasks);
  ASSERT_TRUE(scheduler.block_on(std::move(run))->handled);
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  ::testing::internal::CaptureStderr();
  clock.advance(kLinkBrowseWindow);
  settle();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{213, "bob 167772169"}}));
}

TEST_F(LinkedBrowse, LinkLossEndsTheBrowseAtOnceAndTheTimerLaterWritesNothing) {
  auto ann = join("ann");
  add_remote("bob", 5, 2);
  ASSERT_TRUE(forward(ann).handled);
  ::testing::internal::CaptureStderr();
  on_link_browse_routes_lost(browse_context(), {{2, 9}}, tasks);  // another route: nothing
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(drain_brokering(terminals[ann]).empty());
  on_link_browse_routes_lost(browse_context(), {route}, tasks);
  settle_until(1);  // the loss ending; the timer still waits
  clock.advance(kLinkBrowseWindow);
  settle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_LINK_BROWSE_DEGRADED error_id=response-link-disconnected\n");
  EXPECT_EQ(drain_brokering(terminals[ann]), (std::vector<BrokeringFrame>{{213, "bob 0"}}));
}

TEST_F(LinkedBrowse, NotForwardedCases) {
  auto ann = join("ann");
  add_remote("bob", 5, 2);
  // Not a user of a linked server.
  EXPECT_FALSE(forward(ann, "nobody").handled);
  // The link does not take the request: no plan is left behind.
  settling_links->accept = false;
  EXPECT_FALSE(forward(ann).handled);
  EXPECT_TRUE(registry::claim_browse_response_plan(*egress, "ann", key(ann), nullptr, std::nullopt, nullptr,
                                                   nullptr) == std::nullopt);
  settling_links->accept = true;
  // A link that is still settling: the end at once, nothing sent.
  settling_links->settling = true;
  settling_links->sent.clear();
  auto at_once = forward(ann);
  EXPECT_TRUE(at_once.handled);
  ASSERT_TRUE(at_once.stream.has_value());
  auto item = at_once.stream->try_receive();
  ASSERT_TRUE(item.has_value());
  std::string_view cursor = item->view();
  auto frame = protocol::split_frame(cursor);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->message_type, 213);
  EXPECT_EQ(frame->payload, "bob 0");
  EXPECT_TRUE(settling_links->sent.empty());
  // No link service at all.
  settling_links->settling = false;
  auto c = context();
  LinkedBrowseRequest request{"ann", key(ann), "bob", true};
  auto run = forward_linked_browse(c, std::move(request), clock, tasks);
  EXPECT_FALSE(scheduler.block_on(std::move(run))->handled);
}

// Endings racing for the same browse: exactly one end frame and one line.
TEST_F(LinkedBrowse, RacingEndingsDeliverOneEnd) {
  auto ann = join("ann");
  add_remote("bob", 5, 2);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(forward(ann).handled);
    ::testing::internal::CaptureStderr();
    auto c = browse_context();
    std::thread loss([&] { on_link_browse_routes_lost(c, {route}, tasks); });
    (void)route_linked_browse_answer(c, "ann", message(213, "bob 1"), route, protocol::Encoding::Cp932, tasks);
    clock.advance(kLinkBrowseWindow);
    loss.join();
    settle();
    auto lines = ::testing::internal::GetCapturedStderr();
    auto frames = drain_brokering(terminals[ann]);
    ASSERT_EQ(frames.size(), 1u) << "round " << round;
    EXPECT_EQ(frames[0].type, 213);
    // The link's 213 ends it silently; an ending that wins writes its reason.
    EXPECT_LE(count_of(lines, "error_id=response-link-disconnected") + count_of(lines, "error_id=response-timeout"),
              1u);
    EXPECT_EQ(count_of(lines, "response-source-mismatch"), 0u);
  }
}

}  // namespace
}  // namespace brellix::features::testing
