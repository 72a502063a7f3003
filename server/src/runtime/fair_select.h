// Fair select: waits on several sources like `select` (runtime/select.h),
// but each pass starts at a randomly chosen source and goes round, so that a
// source that is always ready cannot starve the others and no source is
// preferred. For waits over peer streams (the administration's events
// socket); a wait whose stop signal must be seen before traffic uses the
// biased `select`. The sources, branches, handlers, "go on" and
// cancellation are select's.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/select.h"

namespace brellix::runtime {

namespace detail {

// Polls the branch at the runtime index `at`; answers whether it was ready.
template <typename Result, typename Tuple, std::size_t... I>
bool poll_branch_at(Tuple& branches, std::size_t at, std::optional<Result>& outcome, bool& went_on,
                    std::index_sequence<I...>) {
  bool handled = false;
  ((at == I ? (handled = poll_branch<Result>(std::get<I>(branches), outcome, went_on), true) : false) || ...);
  return handled;
}

// A random number below `count` (count > 0), from a generator of the
// calling thread.
std::size_t random_start(std::size_t count);

// One pass that starts at a random branch and goes round; answers whether a
// handler ended the select. A handler that says "go on" starts a new pass at
// a new random branch.
template <typename Result, typename Tuple, std::size_t... I>
bool poll_from_random(Tuple& branches, std::optional<Result>& outcome, std::index_sequence<I...> indices) {
  constexpr std::size_t count = sizeof...(I);
  for (;;) {
    bool went_on = false;
    bool handled = false;
    const std::size_t start = random_start(count);
    for (std::size_t step = 0; step < count && !handled; ++step) {
      handled = poll_branch_at<Result>(branches, (start + step) % count, outcome, went_on, indices);
    }
    if (!handled) return false;
    if (outcome) return true;
  }
}

}  // namespace detail

// Waits until a branch's handler answers a value and returns it; each pass
// starts at a random branch.
template <typename First, typename... Rest>
auto select_fair(First first, Rest... rest)
    -> Awaitable<typename detail::BranchResult<First>::value_type> {
  using Result = typename detail::BranchResult<First>::value_type;
  static_assert((std::is_same_v<detail::BranchResult<Rest>, std::optional<Result>> && ...),
                "every branch of a select answers the same std::optional<R>");
  // Laid out as select's frame, for the same reasons.
  std::tuple<First&, Rest&...> branches(first, rest...);
  constexpr auto indices = std::make_index_sequence<1 + sizeof...(Rest)>{};
  detail::DisarmOnExit<decltype(branches)> disarm{branches};
  std::optional<Result> outcome;
  std::shared_ptr<WakeSignal> signal;
  Waker waker;
  boost::asio::any_io_executor executor;

  bool done = detail::poll_from_random<Result>(branches, outcome, indices);
  while (!done) {
    if (!signal) {
      signal = WakeSignal::make();
      waker = signal;
      executor = co_await boost::asio::this_coro::executor;
    }
    detail::arm_all(branches, waker, indices);
    done = detail::poll_from_random<Result>(branches, outcome, indices);
    if (!done) co_await signal->wait(executor);
  }
  co_return std::move(*outcome);
}

}  // namespace brellix::runtime
