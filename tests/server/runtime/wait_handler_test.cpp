#include "runtime/wake_wait.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace brellix::runtime {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A handler that counts its live instances and records its calls. `Padding`
// makes it small enough for the eraser's room, or too large for it.
template <std::size_t Padding>
struct CountingHandler {
  using executor_type = asio::io_context::executor_type;

  CountingHandler(asio::io_context& context, int& alive, std::vector<error_code>& calls)
      : context(&context), alive(&alive), calls(&calls) {
    ++alive;
  }
  CountingHandler(CountingHandler&& other) noexcept
      : context(other.context), alive(other.alive), calls(other.calls), padding(other.padding) {
    ++*alive;
  }
  CountingHandler& operator=(CountingHandler&&) = delete;
  ~CountingHandler() { --*alive; }

  executor_type get_executor() const { return context->get_executor(); }
  void operator()(error_code error) { calls->push_back(error); }

  asio::io_context* context;
  int* alive;
  std::vector<error_code>* calls;
  std::array<std::byte, Padding> padding{};
};

using InRoom = CountingHandler<8>;
using InBlock = CountingHandler<64>;
static_assert(WaitHandler::kKeptInRoom<InRoom>);
static_assert(!WaitHandler::kKeptInRoom<InBlock>);

template <typename Handler>
class WaitHandlerTest : public ::testing::Test {};
using HandlerKinds = ::testing::Types<InRoom, InBlock>;
TYPED_TEST_SUITE(WaitHandlerTest, HandlerKinds);

// Moves (into a vector that grows, over a handler already held) carry one
// handler along: none is lost, copied, run or ended twice, and the one
// replaced ends at once.
TYPED_TEST(WaitHandlerTest, MovesKeepOneHandlerAndRunItOnce) {
  asio::io_context context;
  int alive = 0;
  std::vector<error_code> calls;
  {
    WaitHandler first = WaitHandler::of(TypeParam(context, alive, calls));
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(first.executor() == asio::any_io_executor(context.get_executor()));

    std::vector<WaitHandler> held;
    held.push_back(std::move(first));
    EXPECT_FALSE(first);
    for (int i = 0; i < 8; ++i) held.emplace_back();  // regrows, moving the one held
    EXPECT_EQ(alive, 1);

    WaitHandler replaced = WaitHandler::of(TypeParam(context, alive, calls));
    EXPECT_EQ(alive, 2);
    replaced = std::move(held.front());
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(calls.empty());

    std::move(replaced)(asio::error::operation_aborted);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(alive, 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front(), asio::error::operation_aborted);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(calls.size(), 1u);
}

// A handler never run ends once, with its last holder.
TYPED_TEST(WaitHandlerTest, UnrunHandlerEndsWithItsHolder) {
  asio::io_context context;
  int alive = 0;
  std::vector<error_code> calls;
  {
    WaitHandler held = WaitHandler::of(TypeParam(context, alive, calls));
    WaitHandler moved(std::move(held));
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace brellix::runtime
