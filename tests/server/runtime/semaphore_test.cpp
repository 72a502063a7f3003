#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "run_task.h"

namespace brellix::runtime {
namespace {

TEST(Semaphore, TryAcquireAndReleaseOnDestruction) {
  EXPECT_EQ(Semaphore::create(Semaphore::kMaxPermits + 1).error(), SemaphoreError::TooManyPermits);
  auto semaphore = Semaphore::create(2).value();
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(semaphore.try_acquire().error(), SemaphoreError::NoPermits);
  a->release();
  a->release();  // only once
  EXPECT_EQ(semaphore.available_permits(), 1u);
  { auto moved = std::move(*b); }
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

TEST(Semaphore, ShrinkTakesFreePermitsNowAndAbsorbsReturningOnes) {
  auto semaphore = Semaphore::create(5).value();
  std::vector<SemaphorePermit> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::move(semaphore.try_acquire().value()));

  EXPECT_EQ(semaphore.shrink(2), 2u);  // the free ones, nothing owed
  EXPECT_EQ(semaphore.available_permits(), 0u);
  EXPECT_EQ(semaphore.pending_shrink(), 0u);

  semaphore.add_permits(2);
  EXPECT_EQ(semaphore.shrink(3), 2u);  // two free now, one owed
  EXPECT_EQ(semaphore.pending_shrink(), 1u);
  held.pop_back();  // absorbed
  EXPECT_EQ(semaphore.available_permits(), 0u);
  EXPECT_EQ(semaphore.pending_shrink(), 0u);
  held.pop_back();  // back to the pool
  EXPECT_EQ(semaphore.available_permits(), 1u);

  // Growing while a shrink is owed pays the debt first.
  EXPECT_EQ(semaphore.shrink(3), 1u);
  semaphore.add_permits(3);
  EXPECT_EQ(semaphore.pending_shrink(), 0u);
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

// A permit granted to a waiter that the close then turns away comes back
// like any other: an owed shrink absorbs it first.
TEST(Semaphore, CloseGivesAGrantedPermitToAPendingShrink) {
  auto semaphore = Semaphore::create(0).value();
  auto waiter = semaphore.acquire_source();
  waiter.arm(std::make_shared<ThreadWaker>());
  semaphore.add_permits(1);  // granted to the waiter, not yet taken
  EXPECT_EQ(semaphore.shrink(1), 0u);
  EXPECT_EQ(semaphore.pending_shrink(), 1u);

  semaphore.close();
  EXPECT_EQ(semaphore.pending_shrink(), 0u);
  EXPECT_EQ(semaphore.available_permits(), 0u);
  auto refused = waiter.try_take();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(), SemaphoreError::Closed);
}

TEST(Semaphore, WaitingAcquireGetsAnAddedPermitAndCloseWakesWaitersWithClosed) {
  Scheduler scheduler(testing::workers(2));
  auto semaphore = Semaphore::create(0).value();
  auto waiter = [](Semaphore semaphore) -> Awaitable<std::string> {
    auto permit = co_await semaphore.acquire();
    co_return permit ? std::string("permit")
                  : std::string(permit.error() == SemaphoreError::Closed ? "closed" : "other error");
  };
  auto first = testing::start_task(scheduler, waiter(semaphore));
  semaphore.add_permits(1);
  EXPECT_EQ(testing::finish(first), "permit");
  EXPECT_EQ(semaphore.available_permits(), 1u);  // given back when the task ended

  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held.has_value());
  auto blocked = testing::start_task(scheduler, waiter(semaphore));
  semaphore.close();
  EXPECT_EQ(testing::finish(blocked), "closed");
  EXPECT_EQ(semaphore.try_acquire().error(), SemaphoreError::Closed);
  held->release();  // a held permit stays valid after the close
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

// Counts the wakes it is given.
struct CountingWaker final : WakeTarget {
  void wake() noexcept override { ++wakes; }
  int wakes = 0;
};

// A waiter for a free permit is told of every permit that comes back free
// but holds none until it looks: a try_acquire in between takes it first,
// and the waiter then waits on for the next.
TEST(Semaphore, AWaiterForAFreePermitHoldsNoneUntilItLooks) {
  auto semaphore = Semaphore::create(1).value();
  auto held = semaphore.try_acquire().value();
  auto waiter = semaphore.free_permit_source();
  auto waker = std::make_shared<CountingWaker>();
  EXPECT_FALSE(waiter.try_take().has_value());
  waiter.arm(waker);
  EXPECT_FALSE(waiter.try_take().has_value());

  held.release();
  EXPECT_EQ(waker->wakes, 1);
  EXPECT_EQ(semaphore.available_permits(), 1u);
  auto newcomer = semaphore.try_acquire();
  ASSERT_TRUE(newcomer.has_value());
  EXPECT_FALSE(waiter.try_take().has_value());

  newcomer->release();
  EXPECT_EQ(waker->wakes, 2);
  auto taken = waiter.try_take();
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ(semaphore.available_permits(), 0u);
  taken->value().release();
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

// Waiters in turn are granted returning permits first; a waiter for a free
// permit gets what is left, and a close turns it away like the others.
TEST(Semaphore, WaitersInTurnComeBeforeAWaiterForAFreePermit) {
  auto semaphore = Semaphore::create(0).value();
  auto free_waiter = semaphore.free_permit_source();
  auto free_waker = std::make_shared<CountingWaker>();
  free_waiter.arm(free_waker);
  auto in_turn = semaphore.acquire_source();
  auto turn_waker = std::make_shared<CountingWaker>();
  in_turn.arm(turn_waker);

  semaphore.add_permits(1);
  EXPECT_EQ(turn_waker->wakes, 1);
  EXPECT_EQ(free_waker->wakes, 0);
  EXPECT_FALSE(free_waiter.try_take().has_value());
  auto granted = in_turn.try_take();
  ASSERT_TRUE(granted.has_value() && granted->has_value());

  semaphore.add_permits(1);
  EXPECT_EQ(free_waker->wakes, 1);
  auto left = free_waiter.try_take();
  ASSERT_TRUE(left.has_value() && left->has_value());

  auto refused_waiter = semaphore.free_permit_source();
  auto refused_waker = std::make_shared<CountingWaker>();
  refused_waiter.arm(refused_waker);
  semaphore.close();
  EXPECT_EQ(refused_waker->wakes, 1);
  auto refused = refused_waiter.try_take();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(), SemaphoreError::Closed);
}

TEST(Semaphore, BlockingAcquireFromPlainThreads) {
  auto semaphore = Semaphore::create(1).value();
  int inside = 0;
  int most_inside = 0;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto permit = semaphore.blocking_acquire();
        ASSERT_TRUE(permit.has_value());
        {
          std::lock_guard lock(mutex);
          most_inside = std::max(most_inside, ++inside);
        }
        std::this_thread::yield();
        std::lock_guard lock(mutex);
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

}  // namespace
}  // namespace brellix::runtime
