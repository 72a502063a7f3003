#include "handlers/relay_jobs.h"

#include <gtest/gtest.h>

#include <mutex>

#include "runtime/scheduler.h"

namespace brellix::handlers {
namespace {

struct RecordingSender : LinkJobSender {
  std::mutex mutex;
  std::vector<RelayJob> jobs;
  std::optional<effects::LinkBroadcastError> fail;
  runtime::Awaitable<RelayOutcome> broadcast_link_job(RelayJob job) override {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
    if (fail) co_return std::unexpected(*fail);
    co_return RelayOutcome{};
  }
};

class RelayJobsTest : public ::testing::Test {
 protected:
  RelayOutcome run(runtime::Awaitable<RelayOutcome> task) { return scheduler_.block_on(std::move(task)).value(); }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  RecordingSender links_;
};

TEST_F(RelayJobsTest, EachOperationComposesItsJob) {
  EXPECT_TRUE(run(relay_text_pair(links_, "alice", "bob")));
  EXPECT_TRUE(run(relay_ban_text(links_, "op banned x")));
  EXPECT_TRUE(run(relay_user_port_or_speed(links_, "op", "x 6699", false, 0)));
  EXPECT_TRUE(run(relay_user_port_or_speed(links_, "op", "x 3", true, 2)));
  EXPECT_TRUE(run(relay_privileged_command(links_, 610, "op", protocol::SharedBytes::copy_of("x \x83\x65\x83\x58\x83\x67"),
                                           false, 0)));
  EXPECT_TRUE(run(relay_privileged_command(links_, 611, "op", protocol::SharedBytes::copy_of("x テスト"), true, 0)));
  EXPECT_EQ(links_.jobs, (std::vector<RelayJob>{{"", "alice bob", 8028, 2},
                                                {"op banned x", "", 8014, 2},
                                                {"op", "x 6699", 613, 0},
                                                {"op", "x 3", 625, 2},
                                                {"op", "x テスト", 610, 0},
                                                {"op", "x テスト", 611, 0}}));
}

TEST_F(RelayJobsTest, UndecodablePayloadsAndFlagOneSendNothing) {
  auto cp932 = run(relay_privileged_command(links_, 610, "op", protocol::SharedBytes::copy_of("x \x81"), false, 0));
  ASSERT_FALSE(cp932);
  EXPECT_EQ(cp932.error(), effects::LinkBroadcastError::EncodingUnavailable);
  auto utf8 = run(relay_privileged_command(links_, 610, "op", protocol::SharedBytes::copy_of("x \xff"), true, 0));
  ASSERT_FALSE(utf8);
  EXPECT_TRUE(run(relay_privileged_command(links_, 610, "op", protocol::SharedBytes::copy_of("x"), false, 1)));
  EXPECT_TRUE(run(relay_user_port_or_speed(links_, "op", "x 1", true, 1)));
  EXPECT_TRUE(links_.jobs.empty());

  links_.fail = effects::LinkBroadcastError::PayloadTooLarge;
  auto refused = run(relay_ban_text(links_, "text"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), effects::LinkBroadcastError::PayloadTooLarge);
}

TEST(LinkBatch, EveryFrameInOrderToEveryOpenTarget) {
  runtime::ManualClock clock;
  auto [first_tx, first_rx] = runtime::make_unbounded_queue<LinkOutboundMessage>();
  auto [gone_tx, gone_rx] = runtime::make_unbounded_queue<LinkOutboundMessage>();
  auto [second_tx, second_rx] = runtime::make_unbounded_queue<LinkOutboundMessage>();
  gone_rx.close();
  LinkBatch batch;
  for (std::uint16_t type : {101, 102, 103}) {
    batch.frames.push_back({protocol::SharedBytes::copy_of(std::to_string(type)), type});
  }
  batch.targets.push_back({7, first_tx});
  batch.targets.push_back({8, gone_tx});
  batch.targets.push_back({9, second_tx});
  send_batch_to_links(std::move(batch), clock);
  first_tx = runtime::make_unbounded_queue<LinkOutboundMessage>().first;
  second_tx = runtime::make_unbounded_queue<LinkOutboundMessage>().first;

  for (auto* queue : {&first_rx, &second_rx}) {
    std::vector<std::uint16_t> types;
    std::uint64_t generation = 0;
    while (auto message = queue->try_receive()) {
      types.push_back(message->message_type);
      EXPECT_EQ(message->frame.to_string(), std::to_string(message->message_type));
      generation = message->generation;
    }
    EXPECT_EQ(types, (std::vector<std::uint16_t>{101, 102, 103}));
    EXPECT_EQ(generation, queue == &first_rx ? 7u : 9u);
    // The batch let go of its handles: the queue has ended.
    EXPECT_EQ(queue->try_receive().error(), runtime::QueueError::Closed);
  }

  // An empty frame list queues nothing and only lets the handles go.
  auto [tx, rx] = runtime::make_unbounded_queue<LinkOutboundMessage>();
  send_batch_to_links(LinkBatch{{}, {{1, std::move(tx)}}}, clock);
  EXPECT_EQ(rx.try_receive().error(), runtime::QueueError::Closed);
}

}  // namespace
}  // namespace brellix::handlers
