#include "runtime/broadcast.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace brellix::runtime {
namespace {

using Value = std::shared_ptr<int>;

// The values a subscriber takes now, in order; a lag notice shows as -missed.
std::vector<int> drain(BroadcastSubscriber<Value>& subscriber) {
  std::vector<int> taken;
  while (auto next = subscriber.try_take()) {
    if (auto* value = std::get_if<0>(&*next)) {
      taken.push_back(**value);
    } else if (auto* lagged = std::get_if<BroadcastLagged>(&*next)) {
      taken.push_back(-static_cast<int>(lagged->missed));
    } else {
      break;
    }
  }
  return taken;
}

TEST(Broadcast, SubscribersSeeWhatCameAfterThemInOrderAndALaggardIsToldWhatItLost) {
  Broadcast<Value> channel(2);
  channel.publish(std::make_shared<int>(1));  // before anyone listens
  auto early = channel.subscribe();
  channel.publish(std::make_shared<int>(2));
  auto late = channel.subscribe();
  channel.publish(std::make_shared<int>(3));
  EXPECT_EQ(drain(late), (std::vector<int>{3}));
  channel.publish(std::make_shared<int>(4));
  channel.publish(std::make_shared<int>(5));
  // `early` missed 2 and 3 (capacity 2), `late` only waits for 4 and 5.
  EXPECT_EQ(drain(early), (std::vector<int>{-2, 4, 5}));
  EXPECT_EQ(drain(late), (std::vector<int>{4, 5}));
  channel.close();
  auto closed = late.try_take();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(*closed));
}

// Values no subscriber can ever read are not held: the channel of a log
// that nobody watches must not keep its newest events for the run.
TEST(Broadcast, KeepsValuesOnlyWhileASubscriberCanStillReadThem) {
  Broadcast<Value> channel(8);
  auto unwatched = std::make_shared<int>(1);
  std::weak_ptr<int> unwatched_seen = unwatched;
  channel.publish(std::move(unwatched));
  EXPECT_TRUE(unwatched_seen.expired());

  std::optional<BroadcastSubscriber<Value>> first(channel.subscribe());
  auto second = channel.subscribe();
  auto kept = std::make_shared<int>(2);
  std::weak_ptr<int> kept_seen = kept;
  channel.publish(std::move(kept));
  EXPECT_EQ(drain(second), (std::vector<int>{2}));
  EXPECT_FALSE(kept_seen.expired());  // `first` has not read it yet

  // A moved subscriber still counts once: the moved-from handle's end
  // neither drops the values nor the count.
  std::optional<BroadcastSubscriber<Value>> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(kept_seen.expired());
  EXPECT_EQ(drain(*moved), (std::vector<int>{2}));

  {
    auto gone = std::move(second);
  }
  EXPECT_FALSE(kept_seen.expired());
  // Assigning over a handle uncounts what it held and counts what it takes.
  auto spare = channel.subscribe();
  spare = std::move(*moved);
  moved.reset();
  EXPECT_FALSE(kept_seen.expired());
  moved.emplace(std::move(spare));
  moved.reset();  // the last subscriber
  EXPECT_TRUE(kept_seen.expired());

  // A subscriber that comes afterwards starts after everything published.
  auto after = channel.subscribe();
  channel.publish(std::make_shared<int>(3));
  EXPECT_EQ(drain(after), (std::vector<int>{3}));
}

}  // namespace
}  // namespace brellix::runtime
