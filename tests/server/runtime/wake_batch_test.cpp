#include "runtime/wake_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <vector>

#include "runtime/select.h"

namespace brellix::runtime {
namespace {

namespace asio = boost::asio;

enum class Outcome { Waiting, Woken, Aborted };

// A task parked in `signal` on `context`, recording how its wait ended.
void park(asio::io_context& context, const std::shared_ptr<WakeSignal>& signal, Outcome& outcome,
          asio::cancellation_signal* cancel = nullptr) {
  auto task = [](std::shared_ptr<WakeSignal> signal, asio::any_io_executor executor,
                 Outcome* outcome) -> Awaitable<void> {
    try {
      co_await signal->wait(executor);
      *outcome = Outcome::Woken;
    } catch (const boost::system::system_error&) {
      *outcome = Outcome::Aborted;
    }
  };
  auto executor = context.get_executor();
  if (cancel) {
    asio::co_spawn(executor, task(signal, executor, &outcome),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(executor, task(signal, executor, &outcome), asio::detached);
  }
  context.poll();
  context.restart();
}

void settle(asio::io_context& context) {
  context.poll();
  context.restart();
}

TEST(WakeBatch, WakesInsideABatchReachTheirTasksOnlyWhenTheOutermostBatchCloses) {
  asio::io_context context(1);
  std::vector<std::shared_ptr<WakeSignal>> signals;
  std::vector<Outcome> outcomes(3, Outcome::Waiting);
  for (auto& outcome : outcomes) {
    signals.push_back(std::make_shared<WakeSignal>());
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

TEST(WakeBatch, AWaitCancelledBeforeTheBatchClosesKeepsTheWakeForTheNextWait) {
  asio::io_context context(1);
  auto signal = std::make_shared<WakeSignal>();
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

TEST(WakeBatch, WithoutABatchAWakeIsGivenAtOnce) {
  asio::io_context context(1);
  auto signal = std::make_shared<WakeSignal>();
  Outcome outcome = Outcome::Waiting;
  park(context, signal, outcome);
  signal->wake();
  settle(context);
  EXPECT_EQ(outcome, Outcome::Woken);
}

}  // namespace
}  // namespace brellix::runtime
