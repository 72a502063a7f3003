#include "runtime/wake_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "run_task.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/select.h"
#include "runtime/wake_wait.h"

namespace brellix::runtime {
namespace {

namespace asio = boost::asio;

enum class Outcome { Waiting, Woken, Aborted };

// The two forms of a signal's wait: the awaitable the select awaits, and the
// operation a parked session awaits. Every test below runs with each.
enum class Form { Awaitable, Operation };

Awaitable<void> wait_on(Form form, std::shared_ptr<WakeSignal> signal, asio::any_io_executor executor) {
  if (form == Form::Operation) {
    co_await WakeWait(*signal);
  } else {
    co_await signal->wait(executor);
  }
}

void PrintTo(Form form, std::ostream* out) { *out << (form == Form::Operation ? "operation" : "awaitable"); }

class BatchedWakes : public ::testing::TestWithParam<Form> {};
class ParkedWaitsAtStop : public ::testing::TestWithParam<Form> {};

// A task parked in `signal` on `context`, recording how its wait ended.
void park(asio::io_context& context, const std::shared_ptr<WakeSignal>& signal, Outcome& outcome,
          asio::cancellation_signal* cancel = nullptr) {
  auto task = [](Form form, std::shared_ptr<WakeSignal> signal, asio::any_io_executor executor,
                 Outcome* outcome) -> Awaitable<void> {
    try {
      co_await wait_on(form, signal, executor);
      *outcome = Outcome::Woken;
    } catch (const boost::system::system_error& error) {
      *outcome = error.code() == asio::error::operation_aborted ? Outcome::Aborted : Outcome::Waiting;
    }
  };
  auto executor = context.get_executor();
  const Form form = BatchedWakes::GetParam();
  if (cancel) {
    asio::co_spawn(executor, task(form, signal, executor, &outcome),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(executor, task(form, signal, executor, &outcome), asio::detached);
  }
  context.poll();
  context.restart();
}

void settle(asio::io_context& context) {
  context.poll();
  context.restart();
}

TEST_P(BatchedWakes, WakesInsideABatchReachTheirTasksOnlyWhenTheOutermostBatchCloses) {
  asio::io_context context(1);
  std::vector<std::shared_ptr<WakeSignal>> signals;
  std::vector<Outcome> outcomes(3, Outcome::Waiting);
  for (auto& outcome : outcomes) {
    signals.push_back(WakeSignal::make());
    park(context, signals.back(), outcome);
  }
  {
    WakeBatch outer;
    {
      WakeBatch inner;
      for (auto& signal : signals) signal->wake();
    }
    settle(context);
    EXPECT_EQ(outcomes, std::vector<Outcome>(3, Outcome::Waiting)) << "the inner batch gave the wakes";
    signals.front()->wake();  // twice in one batch: the second is kept for the next wait
  }
  settle(context);
  EXPECT_EQ(outcomes, std::vector<Outcome>(3, Outcome::Woken));

  Outcome again = Outcome::Waiting;
  park(context, signals.front(), again);
  EXPECT_EQ(again, Outcome::Woken) << "the second wake was lost";
  Outcome later = Outcome::Waiting;
  park(context, signals.back(), later);
  EXPECT_EQ(later, Outcome::Waiting);
}

TEST_P(BatchedWakes, AWaitCancelledBeforeTheBatchClosesKeepsTheWakeForTheNextWait) {
  asio::io_context context(1);
  auto signal = WakeSignal::make();
  asio::cancellation_signal cancel;
  Outcome first = Outcome::Waiting;
  park(context, signal, first, &cancel);
  {
    WakeBatch batch;
    signal->wake();
    cancel.emit(asio::cancellation_type::all);
    settle(context);
    EXPECT_EQ(first, Outcome::Aborted);
  }
  settle(context);
  Outcome second = Outcome::Waiting;
  park(context, signal, second);
  EXPECT_EQ(second, Outcome::Woken);
}

// A signal's state lives in the signal's own block: a batch that holds a
// wake keeps the signal itself until it gives the wake, even when the
// signal's other owners let go meanwhile; after that nothing keeps it.
TEST_P(BatchedWakes, ABatchedWakeKeepsItsSignalUntilTheBatchCloses) {
  asio::io_context context(1);
  auto kept = WakeSignal::make();
  auto dropped = WakeSignal::make();
  std::weak_ptr<WakeSignal> watch = dropped;
  Outcome outcome = Outcome::Waiting;
  park(context, kept, outcome);
  {
    WakeBatch batch;
    dropped->wake();
    kept->wake();
    dropped.reset();
    EXPECT_FALSE(watch.expired()) << "the batch let go of a signal it still has to wake";
  }
  EXPECT_TRUE(watch.expired()) << "the closed batch still holds a signal";
  settle(context);
  EXPECT_EQ(outcome, Outcome::Woken);
}

// A signal made as a part of its owner's block is owned as one of its own:
// a wake inside a batch waits for the batch (the batch found the signal's
// owner), and once the task is done nothing keeps the block, not even the
// handle the signal keeps of it.
TEST_P(BatchedWakes, ASignalInItsOwnersBlockIsBatchedAndEndsWithTheBlock) {
  asio::io_context context(1);
  struct Block {
    WakeSignal::Part part;
    int beside = 0;
  };
  auto block = std::make_shared<Block>();
  block->part.own(block);
  std::shared_ptr<WakeSignal> signal = block->part.signal().shared();
  ASSERT_TRUE(signal);
  std::weak_ptr<Block> watch = block;
  block.reset();
  Outcome outcome = Outcome::Waiting;
  park(context, signal, outcome);
  {
    WakeBatch batch;
    signal->wake();
    signal.reset();
    settle(context);
    EXPECT_EQ(outcome, Outcome::Waiting) << "a wake inside the batch was given before the batch closed";
  }
  settle(context);
  EXPECT_EQ(outcome, Outcome::Woken);
  EXPECT_TRUE(watch.expired()) << "the signal's block outlived its last owner";
}

TEST_P(BatchedWakes, WithoutABatchAWakeIsGivenAtOnce) {
  asio::io_context context(1);
  auto signal = WakeSignal::make();
  Outcome outcome = Outcome::Waiting;
  park(context, signal, outcome);
  signal->wake();
  settle(context);
  EXPECT_EQ(outcome, Outcome::Woken);
}

// A wake given from a turn of the waiting task's own context, outside a
// batch, resumes the task inside the call; from another context's turn or
// inside a batch it is given as a plain wake, after the call.
TEST_P(BatchedWakes, AWakeHereResumesAWaitOfThisThreadsOwnContextInsideTheCall) {
  struct Case {
    const char* name;
    bool from_other_context;
    bool in_batch;
    bool resumes_inside;
  };
  const Case cases[] = {
      {"own context", false, false, true},
      {"another context", true, false, false},
      {"own context, inside a batch", false, true, false},
  };
  for (const auto& c : cases) {
    asio::io_context context(1);
    asio::io_context other(1);
    auto signal = WakeSignal::make();
    Outcome outcome = Outcome::Waiting;
    park(context, signal, outcome);
    ASSERT_EQ(outcome, Outcome::Waiting) << c.name;
    Outcome inside = Outcome::Aborted;
    asio::post(context, [&] {
      SystemClock::set_thread_context(c.from_other_context ? &other : &context);
      {
        std::optional<WakeBatch> batch;
        if (c.in_batch) batch.emplace();
        signal->wake_here();
        inside = outcome;
      }
      SystemClock::set_thread_context(nullptr);
    });
    settle(context);
    EXPECT_EQ(inside, c.resumes_inside ? Outcome::Woken : Outcome::Waiting) << c.name;
    EXPECT_EQ(outcome, Outcome::Woken) << c.name;
  }
}

// A thread's batches follow one another with the same lists: each gives
// exactly the wakes given inside it, none of an earlier batch's.
TEST_P(BatchedWakes, EachBatchOfAThreadGivesOnlyItsOwnWakes) {
  asio::io_context context(1);
  auto first = WakeSignal::make();
  auto second = WakeSignal::make();
  Outcome first_outcome = Outcome::Waiting;
  park(context, first, first_outcome);
  {
    WakeBatch batch;
    first->wake();
  }
  settle(context);
  ASSERT_EQ(first_outcome, Outcome::Woken);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Outcome again = Outcome::Waiting;
    Outcome other = Outcome::Waiting;
    park(context, first, again);
    park(context, second, other);
    {
      WakeBatch batch;
      second->wake();
    }
    settle(context);
    EXPECT_EQ(again, Outcome::Waiting) << "an earlier batch's wake was given again";
    EXPECT_EQ(other, Outcome::Woken);
    first->wake();
    settle(context);
    EXPECT_EQ(again, Outcome::Woken);
  }
}

// A waiter that looks at its sources itself may drop the wake that is
// pending: the next wait then sleeps until a wake given after the drop, and
// a drop with no wake pending, or with the wait already parked, changes
// nothing.
TEST_P(BatchedWakes, ADroppedPendingWakeNoLongerEndsTheNextWait) {
  asio::io_context context(1);
  auto signal = WakeSignal::make();
  signal->wake();
  signal->wake();
  signal->drop_pending();
  Outcome first = Outcome::Waiting;
  park(context, signal, first);
  EXPECT_EQ(first, Outcome::Waiting) << "a dropped wake ended the wait";
  signal->drop_pending();
  signal->wake();
  settle(context);
  EXPECT_EQ(first, Outcome::Woken) << "a wake after the drop was lost";

  {
    WakeBatch batch;
    signal->wake();  // given at the batch's close, after the drop: kept
    signal->drop_pending();
  }
  Outcome second = Outcome::Waiting;
  park(context, signal, second);
  EXPECT_EQ(second, Outcome::Woken);
}

// A woken or cancelled wait resumes on its own task's executor, which the
// parked state learns from the task's handler: wakes of one batch for tasks
// of two contexts reach each task only when its own context runs.
TEST_P(BatchedWakes, EachWaitResumesOnItsOwnTasksContext) {
  asio::io_context first(1);
  asio::io_context second(1);
  auto a = WakeSignal::make();
  auto b = WakeSignal::make();
  auto c = WakeSignal::make();
  asio::cancellation_signal cancel;
  Outcome on_first = Outcome::Waiting;
  Outcome on_second = Outcome::Waiting;
  Outcome cancelled = Outcome::Waiting;
  park(first, a, on_first);
  park(second, b, on_second);
  park(second, c, cancelled, &cancel);
  {
    WakeBatch batch;
    b->wake();
    a->wake();
  }
  cancel.emit(asio::cancellation_type::all);
  settle(first);
  EXPECT_EQ(on_first, Outcome::Woken);
  EXPECT_EQ(on_second, Outcome::Waiting) << "a wake ran on another task's context";
  EXPECT_EQ(cancelled, Outcome::Waiting) << "a cancellation ran on another task's context";
  settle(second);
  EXPECT_EQ(on_second, Outcome::Woken);
  EXPECT_EQ(cancelled, Outcome::Aborted);
}

// A channel line wakes the members of both workers in member order: the
// batch gives each wait on its own context, in the order of the wakes there,
// however the two contexts' waits are interleaved.
TEST_P(BatchedWakes, InterleavedWakesOfTwoContextsEachReachTheirOwnInWakeOrder) {
  asio::io_context first(1);
  asio::io_context second(1);
  constexpr int kWaits = 6;
  std::vector<std::shared_ptr<WakeSignal>> signals;
  std::vector<int> resumed_on_first;
  std::vector<int> resumed_on_second;
  auto task = [](Form form, std::shared_ptr<WakeSignal> signal, asio::any_io_executor executor, int index,
                 std::vector<int>* resumed) -> Awaitable<void> {
    co_await wait_on(form, signal, executor);
    resumed->push_back(index);
  };
  // Parked in reverse, so that the order of parking is not the order asked.
  for (int i = 0; i < kWaits; ++i) signals.push_back(WakeSignal::make());
  for (int i = kWaits - 1; i >= 0; --i) {
    auto& context = i % 2 == 0 ? first : second;
    auto* resumed = i % 2 == 0 ? &resumed_on_first : &resumed_on_second;
    asio::co_spawn(context.get_executor(), task(GetParam(), signals[i], context.get_executor(), i, resumed),
                   asio::detached);
    settle(context);
  }
  {
    WakeBatch batch;
    for (int i = 0; i < kWaits; ++i) signals[i]->wake();
  }
  settle(first);
  EXPECT_EQ(resumed_on_first, (std::vector<int>{0, 2, 4}));
  EXPECT_TRUE(resumed_on_second.empty()) << "a wait resumed on another wait's context";
  settle(second);
  EXPECT_EQ(resumed_on_second, (std::vector<int>{1, 3, 5}));
}

// A batch that wakes several tasks of one context resumes them with one job,
// in the order of their wakes, behind the handlers that were ready when it
// closed and ahead of those that became ready after it: a member a channel's
// line reached is not held back behind the next turn's handlers. A wake given
// again while they wait to resume (another talker's line to the same members)
// is kept for each task's next wait, neither lost nor given twice. A lone wake
// is resumed the same way.
TEST_P(BatchedWakes, SeveralWakesOfOneContextResumeTogetherBehindTheHandlersReadyBeforeThem) {
  asio::io_context context(1);
  std::vector<std::string> order;
  auto task = [](Form form, std::shared_ptr<WakeSignal> signal, asio::any_io_executor executor, std::string name,
                 std::vector<std::string>* order) -> Awaitable<void> {
    co_await wait_on(form, signal, executor);
    order->push_back(name);
  };
  auto spawn = [&](const std::shared_ptr<WakeSignal>& signal, std::string name) {
    asio::co_spawn(context.get_executor(), task(GetParam(), signal, context.get_executor(), std::move(name), &order),
                   asio::detached);
    settle(context);
  };
  auto a = WakeSignal::make();
  auto b = WakeSignal::make();
  auto lone = WakeSignal::make();
  spawn(a, "a");
  spawn(b, "b");
  asio::post(context, [&] {
    order.push_back("earlier");
    // Another line to the same members while their wakes wait to be given.
    WakeBatch batch;
    a->wake();
    b->wake();
  });
  {
    WakeBatch batch;
    b->wake();
    a->wake();
  }
  asio::post(context, [&] { order.push_back("later"); });
  settle(context);
  EXPECT_EQ(order, (std::vector<std::string>{"earlier", "b", "a", "later"}));

  order.clear();
  spawn(a, "a again");
  spawn(b, "b again");
  EXPECT_EQ(order, (std::vector<std::string>{"a again", "b again"})) << "the second line's wake was lost";
  order.clear();
  spawn(a, "a third");
  EXPECT_TRUE(order.empty()) << "a wake was given twice";

  order.clear();
  spawn(lone, "lone");
  {
    WakeBatch batch;
    lone->wake();
  }
  asio::post(context, [&] { order.push_back("handler"); });
  settle(context);
  EXPECT_EQ(order, (std::vector<std::string>{"lone", "handler"})) << "a lone wake was held back";
  a->wake();
  settle(context);
}

// A channel's line read on one worker wakes members parked on another: the
// batch hands that worker its wakes in one job, and each member resumes on
// its own worker, in the order of the wakes. A member woken twice by the line
// resumes once and finds the second wake at its next wait, and a member left
// out is not woken.
TEST_P(BatchedWakes, WakesForAnotherWorkerResumeThereInWakeOrder) {
  Scheduler scheduler(testing::workers(2));
  auto ring = scheduler.workers();
  auto talker = ring->next();
  auto members = ring->next();
  constexpr int kWoken = 5;
  std::vector<std::shared_ptr<WakeSignal>> signals;
  for (int i = 0; i <= kWoken; ++i) signals.push_back(WakeSignal::make());

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> all_resumed;
  std::promise<void> first_again;
  auto task = [&](Form form, int index) -> Awaitable<void> {
    co_await wait_on(form, signals[index], members);
    {
      std::lock_guard lock(mutex);
      order.push_back(index);
      threads.push_back(std::this_thread::get_id());
      if (order.size() == kWoken) all_resumed.set_value();
    }
    if (index != 0) co_return;
    co_await wait_on(form, signals[index], members);
    first_again.set_value();
  };
  for (int i = 0; i <= kWoken; ++i) asio::co_spawn(members, task(GetParam(), i), asio::detached);
  // Behind the tasks' starts: every one of them is parked by then.
  std::promise<std::thread::id> members_thread;
  asio::post(members, [&] { members_thread.set_value(std::this_thread::get_id()); });
  const auto members_id = members_thread.get_future().get();

  std::promise<std::thread::id> talker_thread;
  asio::post(talker, [&] {
    {
      WakeBatch batch;
      for (int i = 0; i < kWoken; ++i) signals[i]->wake();
      signals[0]->wake();
    }
    talker_thread.set_value(std::this_thread::get_id());
  });
  ASSERT_NE(talker_thread.get_future().get(), members_id) << "the ring gave one worker twice";
  ASSERT_EQ(all_resumed.get_future().wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(first_again.get_future().wait_for(testing::kHangLimit), std::future_status::ready)
      << "the second wake of one line was lost";
  // The member left out stays parked until the stop discards it.
  scheduler.stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4})) << "a wake was given twice, lost or out of order";
  EXPECT_EQ(threads, std::vector<std::thread::id>(kWoken, members_id)) << "a member resumed off its own worker";
}

// The parked waits of a context are listed through their own states. Waits
// that end first, from any place in the list (woken and parked again, or
// cancelled), leave the others listed: the context's stop destroys exactly
// the waits still parked, and a wake after it finds nothing to resume.
TEST_P(ParkedWaitsAtStop, TheStopDestroysExactlyTheWaitsStillParked) {
  struct Case {
    const char* name;
    std::vector<int> woken;
    std::vector<int> cancelled;
  };
  const Case cases[] = {
      {"none ended", {}, {}},
      {"first woken", {0}, {}},
      {"last woken", {4}, {}},
      {"middle woken, both ends cancelled", {2}, {0, 4}},
      {"neighbours woken, one after the other", {2, 1}, {}},
      {"neighbours cancelled, one after the other", {}, {1, 2}},
      {"all woken, one cancelled", {0, 1, 2, 3}, {4}},
      {"all cancelled", {}, {0, 1, 2, 3, 4}},
  };
  constexpr int kWaits = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context(1);
    auto executor = context.get_executor();
    std::vector<std::shared_ptr<WakeSignal>> signals;
    std::vector<asio::cancellation_signal> cancels(kWaits);
    std::vector<std::shared_ptr<int>> alive;
    std::vector<int> woken(kWaits, 0);
    std::vector<int> aborted(kWaits, 0);
    // Each task waits twice: a woken one parks again.
    auto task = [](Form form, std::shared_ptr<WakeSignal> signal, asio::any_io_executor executor,
                   std::shared_ptr<int> token, int* woken, int* aborted) -> Awaitable<void> {
      try {
        co_await wait_on(form, signal, executor);
        ++*woken;
        co_await wait_on(form, signal, executor);
        ++*woken;
      } catch (const boost::system::system_error&) {
        ++*aborted;
      }
      (void)token;
    };
    for (int i = 0; i < kWaits; ++i) {
      signals.push_back(WakeSignal::make());
      alive.push_back(std::make_shared<int>(i));
      asio::co_spawn(executor, task(GetParam(), signals[i], executor, alive[i], &woken[i], &aborted[i]),
                     asio::bind_cancellation_slot(cancels[i].slot(), asio::detached));
    }
    settle(context);
    for (int i : c.woken) signals[i]->wake();
    for (int i : c.cancelled) cancels[i].emit(asio::cancellation_type::all);
    settle(context);

    EXPECT_EQ(discard_parked_waits(context), static_cast<std::size_t>(kWaits) - c.cancelled.size());
    settle(context);
    for (int i = 0; i < kWaits; ++i) {
      SCOPED_TRACE(i);
      bool was_woken = std::find(c.woken.begin(), c.woken.end(), i) != c.woken.end();
      bool was_cancelled = std::find(c.cancelled.begin(), c.cancelled.end(), i) != c.cancelled.end();
      EXPECT_EQ(woken[i], was_woken ? 1 : 0);
      EXPECT_EQ(aborted[i], was_cancelled ? 1 : 0);
      // Every task's frame is gone: ended, or destroyed by the stop.
      EXPECT_EQ(alive[i].use_count(), 1);
    }
    for (auto& signal : signals) signal->wake();
    settle(context);
    EXPECT_EQ(discard_parked_waits(context), 0u);
    for (int i = 0; i < kWaits; ++i) EXPECT_LE(woken[i], 1);
  }
}

std::string form_name(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::Operation ? "Operation" : "Awaitable";
}

INSTANTIATE_TEST_SUITE_P(BothForms, BatchedWakes, ::testing::Values(Form::Awaitable, Form::Operation), form_name);
INSTANTIATE_TEST_SUITE_P(BothForms, ParkedWaitsAtStop, ::testing::Values(Form::Awaitable, Form::Operation), form_name);

}  // namespace
}  // namespace brellix::runtime
