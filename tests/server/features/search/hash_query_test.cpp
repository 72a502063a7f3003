// The hash query entry: started, or ended at once with the 9275 end line,
// or not answered.
#include "features/search/hash_query.h"

#include <gtest/gtest.h>

#include "runtime/scheduler.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::effects {
namespace {

using protocol::SharedBytes;
using testing::ReceivedFrame;

struct RecordingHashStarter : HashQueryStarter {
  std::vector<HashQueryInputs> started;
  void start_hash_query(ReplySender sender, HashQueryInputs inputs) override {
    sender.put(*protocol::encode_typed_frame(9275, "from task", 8192));
    started.push_back(std::move(inputs));
  }
};

const std::string kHex(64, 'a');

class HashQueryTest : public testing::EffectsTest {
 protected:
  std::optional<std::vector<ReceivedFrame>> ask(const testing::TestTerminal& who, std::string_view payload,
                                                std::shared_ptr<HashQueryStarter> starter) {
    auto answer = scheduler_.block_on(start_hash_query(runtime_, gate_, std::move(starter), scheduler_.blocking_pool(),
                                                       who.key, SharedBytes::copy_of(payload), protocol::Encoding::Cp932));
    EXPECT_TRUE(answer);
    if (!answer || !*answer) return std::nullopt;
    std::vector<ReceivedFrame> frames;
    while (auto frame = (*answer)->try_receive()) {
      for (auto& f : testing::split_frames({*frame})) frames.push_back(std::move(f));
    }
    return frames;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  CommandRuntime runtime_ = delivered(builder());
  ShareQueryGate gate_;
  std::shared_ptr<RecordingHashStarter> starter_ = std::make_shared<RecordingHashStarter>();
};

TEST_F(HashQueryTest, StartedOrEndedAtOnce) {
  auto user = log_in("user", 1);
  auto leech = log_in("leech", 0);
  const std::string find = "find " + kHex;
  const std::vector<ReceivedFrame> empty_answer{{9275, "end " + kHex + " 0"}};

  EXPECT_EQ(ask(user, find, starter_), (std::vector<ReceivedFrame>{{9275, "from task"}}));
  ASSERT_EQ(starter_->started.size(), 1u);
  EXPECT_EQ(starter_->started[0].asker.identity().nick, "user");
  EXPECT_EQ(protocol::qeb::format_hash_hex(starter_->started[0].root), kHex);

  EXPECT_EQ(ask(leech, find, starter_), empty_answer);   // a Leech
  EXPECT_EQ(ask(user, find, nullptr), empty_answer);     // no share store
  settings_->share_limits.lock_ignoring_poison()->search_paused = true;
  EXPECT_EQ(ask(user, find, starter_), empty_answer);
  settings_->share_limits.lock_ignoring_poison()->search_paused = false;
  EXPECT_EQ(starter_->started.size(), 1u);
}

TEST_F(HashQueryTest, NoAnswerForBadIdentifiersOrVanishedAskers) {
  auto user = log_in("user", 1);
  EXPECT_EQ(ask(user, "find " + std::string(64, 'A'), starter_), std::nullopt);
  EXPECT_EQ(ask(user, "seek " + kHex, starter_), std::nullopt);
  testing::TestTerminal gone{registry::SessionKey{registry::SessionId::random(), 9}, {}, std::move(user.outbound),
                             std::move(user.close_requests)};
  EXPECT_EQ(ask(gone, "find " + kHex, starter_), std::nullopt);
  EXPECT_TRUE(starter_->started.empty());
}

TEST_F(HashQueryTest, OverTheRateLimitGetsTheEmptyAnswer) {
  (*settings_->search_limits.write())->combined_query_rate_limit = 1;
  auto user = log_in("user", 1);
  EXPECT_EQ(ask(user, "find " + kHex, starter_)->front().payload, "from task");
  EXPECT_EQ(ask(user, "find " + kHex, starter_), (std::vector<ReceivedFrame>{{9275, "end " + kHex + " 0"}}));
}

}  // namespace
}  // namespace brellix::effects
