#include "listener/operation_source.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <utility>

#include "runtime/clock.h"
#include "runtime/select.h"

namespace brellix::listener {
namespace {

namespace asio = boost::asio;

runtime::Awaitable<void> wait_for(OperationSource<int> operation, std::optional<int>* got) {
  auto finished = runtime::branch(std::move(operation), [](int value) -> std::optional<int> { return value; });
  auto wait = runtime::select(std::move(finished));
  *got = co_await std::move(wait);
}

// A completion given from a turn of the waiting task's own worker resumes
// the task inside that turn; one given inside a strand's turn resumes it
// after the turn, and so does one given from another worker's turn.
TEST(OperationSource, ACompletionInItsOwnTurnResumesTheWaiterInsideIt) {
  struct Case {
    const char* name;
    CompletionTurn turn;
    bool from_other_context;
    bool resumes_inside;
  };
  const Case cases[] = {
      {"own turn", CompletionTurn::Own, false, true},
      {"strand's turn", CompletionTurn::Strand, false, false},
      {"another worker's turn", CompletionTurn::Own, true, false},
  };
  for (const auto& c : cases) {
    asio::io_context context(1);
    asio::io_context other(1);
    OperationSource<int>::Done done;
    OperationSource<int> operation([&done](OperationSource<int>::Done given) { done = std::move(given); }, c.turn);
    std::optional<int> got;
    asio::co_spawn(context, wait_for(operation, &got), asio::detached);
    context.poll();
    context.restart();
    ASSERT_TRUE(done) << c.name << ": the wait did not start the operation";
    ASSERT_FALSE(got) << c.name;
    std::optional<int> seen_inside;
    asio::post(context, [&] {
      runtime::SystemClock::set_thread_context(c.from_other_context ? &other : &context);
      done(7);
      seen_inside = got;
      runtime::SystemClock::set_thread_context(nullptr);
    });
    context.run();
    EXPECT_EQ(seen_inside.has_value(), c.resumes_inside) << c.name;
    EXPECT_EQ(got, 7) << c.name;
  }
}

}  // namespace
}  // namespace brellix::listener
