// Sleeping and time limits on the clock seam: under a ManualClock a test
// drives them by advancing the clock, never by sleeping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <variant>

#include "runtime/clock.h"
#include "runtime/select.h"

namespace brellix::runtime {

enum class TimeoutError : std::uint8_t { TimedOut };

inline std::string_view describe(TimeoutError) { return "operation timed out"; }

inline Awaitable<void> sleep_until(Clock& clock, SteadyTime deadline) {
  co_await wait_for(DeadlineSource(clock, deadline));
}

inline Awaitable<void> sleep_for(Clock& clock, std::chrono::nanoseconds duration) {
  return sleep_until(clock, clock.now() + std::chrono::duration_cast<SteadyTime::duration>(duration));
}

// Runs `operation` until `deadline`; when the deadline comes first the
// operation is cancelled (whatever it had half done is lost: for a wait that
// must lose nothing, put a DeadlineSource into a select instead).
template <typename T>
Awaitable<std::expected<T, TimeoutError>> with_deadline(Clock& clock, SteadyTime deadline, Awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || sleep_until(clock, deadline));
  if (outcome.index() == 1) co_return std::unexpected(TimeoutError::TimedOut);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, TimeoutError>();
  } else {
    co_return std::move(std::get<0>(outcome));
  }
}

template <typename T>
Awaitable<std::expected<T, TimeoutError>> with_timeout(Clock& clock, std::chrono::nanoseconds limit,
                                                       Awaitable<T> operation) {
  return with_deadline(clock, clock.now() + std::chrono::duration_cast<SteadyTime::duration>(limit),
                       std::move(operation));
}

}  // namespace brellix::runtime
