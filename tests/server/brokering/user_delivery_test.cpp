// Delivery that waits for room: it queues once a slot frees, never past a
// terminal that was replaced, and reports each failure as its outcome.
#include "brokering/user_delivery.h"

#include <atomic>
#include <thread>

#include "brokering_fixture.h"
#include "registry/terminal_egress.h"

namespace brellix::brokering {
namespace {

using testing::BrokeringTest;
using testing::drain;
using testing::Frame;

class WhenReady : public BrokeringTest {
 protected:
  registry::DeliveryOutcome deliver(std::size_t index, protocol::Message message) {
    auto snapshot = registry->snapshot_session(key(index));
    std::optional<registry::SessionSnapshot> terminal;
    if (snapshot && *snapshot) terminal = **snapshot;
    auto outcome = scheduler.block_on(deliver_frame_when_ready(context(), std::move(terminal),
                                                               registry::name_key("dan"), key(index),
                                                               std::move(message)));
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(registry::DeliveryOutcome::Refused);
  }
};

TEST_F(WhenReady, OutcomesOfEachPath) {
  auto dan = join("dan");
  EXPECT_EQ(deliver(dan, {213, protocol::SharedBytes::copy_of("bob 0")}), registry::DeliveryOutcome::Delivered);
  EXPECT_EQ(drain(terminals[dan]), (std::vector<Frame>{{213, "bob 0"}}));

  EXPECT_EQ(deliver(dan, {404, protocol::SharedBytes::copy_of(std::string(9000, 'x'))}),
            registry::DeliveryOutcome::EncodingFailed);
  auto none = scheduler.block_on(deliver_frame_when_ready(context(), std::nullopt, "dan", key(dan), {202, {}}));
  EXPECT_EQ(none.value(), registry::DeliveryOutcome::Refused);

  // The terminal left: its snapshot no longer matches.
  auto snapshot = registry->snapshot_session(key(dan));
  ASSERT_TRUE(snapshot && *snapshot);
  ASSERT_TRUE(registry->withdraw_terminal(key(dan)).value());
  auto gone = scheduler.block_on(deliver_frame_when_ready(context(), **snapshot, "dan", key(dan), {202, {}}));
  EXPECT_EQ(gone.value(), registry::DeliveryOutcome::NoLiveTerminal);
  EXPECT_TRUE(drain(terminals[dan]).empty());
}

TEST_F(WhenReady, WaitsForRoomInsteadOfRefusing) {
  auto dan = join("dan");
  auto snapshot = registry->snapshot_session(key(dan));
  ASSERT_TRUE(snapshot && *snapshot);
  std::vector<registry::OutboundPermit> held;
  while (auto permit = registry::try_reserve_outbound((*snapshot)->egress)) held.push_back(std::move(*permit));
  ASSERT_FALSE(held.empty());

  std::atomic<bool> done{false};
  registry::DeliveryOutcome outcome = registry::DeliveryOutcome::Refused;
  std::thread waiter([&] {
    outcome = deliver(dan, {213, protocol::SharedBytes::copy_of("bob 0")});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "a full queue makes it wait";
  held.clear();
  waiter.join();
  EXPECT_EQ(outcome, registry::DeliveryOutcome::Delivered);
  EXPECT_EQ(drain(terminals[dan]), (std::vector<Frame>{{213, "bob 0"}}));
}

}  // namespace
}  // namespace brellix::brokering
