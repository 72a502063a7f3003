// Waker lists: whatever the order of additions and removals, in the form
// that keeps one waker in place and in the one that keeps a block, a wake
// reaches exactly the wakers still registered, and ids are never reused.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/waker.h"

namespace brellix::runtime {
namespace {

class CountingWaker final : public WakeTarget {
 public:
  void wake() noexcept override { ++wakes; }
  int wakes = 0;
};

// A step adds waker `index` ('+'), or removes the id its addition was given
// ('-'); '?' removes an id never given out.
struct Step {
  char op;
  int index;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"one waker, added and removed", {{'+', 0}, {'-', 0}}},
    {"a second waker joins the one in place", {{'+', 0}, {'+', 1}}},
    {"the one in place leaves after a second joined", {{'+', 0}, {'+', 1}, {'-', 0}}},
    {"the newer leaves, then a third joins", {{'+', 0}, {'+', 1}, {'-', 1}, {'+', 2}}},
    {"all leave the block, then one comes back", {{'+', 0}, {'+', 1}, {'-', 0}, {'-', 1}, {'+', 2}}},
    {"in place, removed, added again, then a second", {{'+', 0}, {'-', 0}, {'+', 1}, {'+', 2}, {'-', 1}}},
    {"an unknown id removes nothing, in either form", {{'+', 0}, {'?', 0}, {'+', 1}, {'?', 0}}},
    {"an id removed twice removes nothing more", {{'+', 0}, {'-', 0}, {'+', 1}, {'-', 0}}},
    {"several together", {{'+', 0}, {'+', 1}, {'+', 2}, {'+', 3}, {'-', 2}, {'-', 0}, {'+', 4}}},
    {"a longer block left from its middle, its ends and by an unknown id",
     {{'+', 0}, {'+', 1}, {'+', 2}, {'+', 3}, {'+', 4}, {'-', 2}, {'-', 4}, {'?', 0}, {'-', 0}, {'-', 3}, {'-', 1}}},
};

TEST(WakerList, AWakeReachesExactlyTheRegisteredWakersInEitherForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WakerList list;
    EXPECT_TRUE(list.empty());
    std::array<std::shared_ptr<CountingWaker>, 5> wakers;
    for (auto& waker : wakers) waker = std::make_shared<CountingWaker>();
    std::map<int, WakerList::Id> ids;
    std::set<WakerList::Id> given;
    std::set<int> registered;
    for (const Step& step : c.steps) {
      if (step.op == '+') {
        const WakerList::Id id = list.add(wakers[step.index]);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(given.insert(id).second) << "id " << id << " given out twice";
        ids[step.index] = id;
        registered.insert(step.index);
      } else if (step.op == '-') {
        list.remove(ids.at(step.index));
        registered.erase(step.index);
      } else {
        list.remove(*given.rbegin() + 100);
      }
      EXPECT_EQ(list.empty(), registered.empty());
      for (auto& waker : wakers) waker->wakes = 0;
      list.wake_all();
      for (int index = 0; index < static_cast<int>(wakers.size()); ++index) {
        EXPECT_EQ(wakers[index]->wakes, registered.count(index) ? 1 : 0) << "waker " << index;
      }
    }
  }
}

// A list that goes away holding wakers lets each of them go.
TEST(WakerList, ItsEndReleasesTheWakersItHolds) {
  for (int held : {1, 3}) {
    SCOPED_TRACE(held);
    std::vector<std::shared_ptr<CountingWaker>> wakers;
    {
      WakerList list;
      for (int index = 0; index < held; ++index) {
        wakers.push_back(std::make_shared<CountingWaker>());
        list.add(wakers.back());
      }
      for (const auto& waker : wakers) EXPECT_EQ(waker.use_count(), 2);
    }
    for (const auto& waker : wakers) EXPECT_EQ(waker.use_count(), 1);
  }
}

}  // namespace
}  // namespace brellix::runtime
