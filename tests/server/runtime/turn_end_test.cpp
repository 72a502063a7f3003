#include "runtime/turn_end.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/wake_batch.h"

namespace brellix::runtime {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// A worker context with its turn's end. Each test runs on a thread of its
// own, which runs the context as a worker runs its own (a worker keeps what
// it finds of its context for as long as the thread lives).
class TurnEndTest : public ::testing::Test {
 protected:
  TurnEndTest() { asio::local::connect_pair(written, read); }

  void on_worker(const std::function<void()>& body) {
    std::thread worker([&] {
      SystemClock::set_thread_context(&context);
      set_thread_turn_end(turn_end_of(context));
      body();
      set_thread_turn_end(nullptr);
      SystemClock::set_thread_context(nullptr);
    });
    worker.join();
  }

  void settle() {
    context.poll();
    context.restart();
  }

  // A task parked on `signal` that, once woken, records `name` and writes a
  // byte to `written`.
  void park_writer(const std::shared_ptr<WakeSignal>& signal, std::string name) {
    auto task = [](std::shared_ptr<WakeSignal> signal, asio::any_io_executor executor, std::string name,
                   std::vector<std::string>* order, Socket* socket) -> Awaitable<void> {
      co_await signal->wait(executor);
      order->push_back(name);
      const char byte = 'x';
      asio::write(*socket, asio::buffer(&byte, 1));
    };
    asio::co_spawn(context, task(signal, context.get_executor(), std::move(name), &order, &written), asio::detached);
    settle();
  }

  // A line to members "a" and "b": one batch that wakes both.
  void wake_members() {
    WakeBatch batch;
    a->wake();
    b->wake();
  }

  // Members "a" and "b", parked in that order.
  void park_members() {
    park_writer(a, "a");
    park_writer(b, "b");
  }

  // The turn's end is made before the sockets make the context's reactor.
  struct WorkerContext {
    WorkerContext() { make_turn_end(context); }
    asio::io_context context{1};
  } worker;
  asio::io_context& context = worker.context;
  // The ends of one connection: the members write to the first.
  Socket written{context};
  Socket read{context};
  std::shared_ptr<WakeSignal> a = WakeSignal::make();
  std::shared_ptr<WakeSignal> b = WakeSignal::make();
  std::vector<std::string> order;
};

// Tasks woken together on their own worker resume at the end of its turn,
// behind the handlers the turn had ready and before the reactor looks again,
// so that what they write is answered and read in the very next turn; what
// was posted during the turn runs after them, with what that look found.
TEST_F(TurnEndTest, TasksWokenTogetherOnTheirWorkerResumeBeforeTheNextLookAtTheSockets) {
  on_worker([&] {
    park_members();
    read.async_wait(Socket::wait_read, [&](boost::system::error_code) { order.push_back("read"); });
    asio::post(context, [&] {
      order.push_back("turn");
      asio::post(context, [&] {
        order.push_back("posted in the turn");
        asio::post(context, [&] { order.push_back("posted after the look"); });
      });
      WakeBatch batch;
      b->wake();
      a->wake();
    });
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"turn", "b", "a", "posted in the turn", "read", "posted after the look"}));
  });
}

// A wake given to a task that waits for the turn's end is kept for its next
// wait, once; a lone wake is given as before, by a job of its own.
TEST_F(TurnEndTest, AWakeWhileWaitingForTheTurnsEndIsKeptOnceAndALoneWakeIsPosted) {
  on_worker([&] {
    park_members();
    asio::post(context, [&] {
      wake_members();
      // Another line to the same members before the turn ends.
      wake_members();
    });
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

    order.clear();
    park_writer(a, "a again");
    park_writer(b, "b again");
    EXPECT_EQ(order, (std::vector<std::string>{"a again", "b again"})) << "the second wake was lost";
    order.clear();
    park_writer(a, "a third");
    EXPECT_TRUE(order.empty()) << "a wake was given twice";

    order.clear();
    auto lone = WakeSignal::make();
    park_writer(lone, "lone");
    asio::post(context, [&] {
      asio::post(context, [&] { order.push_back("posted in the turn"); });
      WakeBatch batch;
      lone->wake();
    });
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"posted in the turn", "lone"}));
    a->wake();
    settle();
  });
}

// What waits for the turn's end counts as the context's work, as a posted
// job does: a context with nothing else to do still reaches its reactor for
// it, and one stopped first runs it when it runs again (the scheduler's stop
// settles what its workers left this way).
TEST_F(TurnEndTest, WhatWaitsForTheTurnsEndIsWorkTheContextRunsEvenAfterAStop) {
  bool ran = false;
  std::vector<WaitHandler> handlers;
  // A handler that holds no work of its own, unlike a coroutine's.
  handlers.push_back(WaitHandler::of([&](boost::system::error_code) { ran = true; }));
  turn_end_of(context)->resume_at_end(handlers);
  EXPECT_TRUE(handlers.empty());
  context.stop();
  context.poll();
  EXPECT_FALSE(ran);
  context.restart();
  context.poll();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace brellix::runtime
