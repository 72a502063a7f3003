// Sleeping and time limits on the `Clock` interface: under a manual clock a test
// drives them by advancing the clock, never by sleeping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "runtime/clock.h"
#include "runtime/select.h"

namespace brellix::runtime {

enum class TimeoutError : std::uint8_t { TimedOut };

inline std::string_view describe(TimeoutError) { return "operation timed out"; }

// kept alive by: the scheduler or the test that owns the clock
inline Awaitable<void> sleep_until(Clock& clock, SteadyTime deadline) {
  co_await wait_for(DeadlineSource(clock, deadline));
}

// kept alive by: the scheduler or the test that owns the clock
inline Awaitable<void> sleep_for(Clock& clock, std::chrono::nanoseconds duration) {
  return sleep_until(clock, clock.now() + std::chrono::duration_cast<SteadyTime::duration>(duration));
}

namespace detail {

// The result of an operation, or the exception that ended it. A struct, not
// a variant: the race operators would merge a variant into their own.
template <typename T>
struct Settled {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr failure;
};

// Completes normally even when `operation` fails, so that a race against a
// deadline ends with the failure instead of waiting for the deadline (a race
// waits for its first branch to succeed).
template <typename T>
Awaitable<Settled<T>> settle(Awaitable<T> operation) {
  Settled<T> settled;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      settled.value.emplace();
    } else {
      settled.value.emplace(co_await std::move(operation));
    }
  } catch (...) {
    settled.failure = std::current_exception();
  }
  co_return settled;
}

}  // namespace detail

// Runs `operation` until `deadline`; when the deadline comes first the
// operation is cancelled (whatever it had half done is lost: for a wait that
// must lose nothing, put a DeadlineSource into a select instead). An
// exception from `operation` comes out of this wait as it is, at once.
template <typename T>
// kept alive by: the scheduler or the test that owns the clock
Awaitable<std::expected<T, TimeoutError>> with_deadline(Clock& clock, SteadyTime deadline, Awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The race is named before the co_await (see run_blocking in scheduler.h).
  auto race = detail::settle(std::move(operation)) || sleep_until(clock, deadline);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return std::unexpected(TimeoutError::TimedOut);
  auto& settled = std::get<0>(outcome);
  if (settled.failure) std::rethrow_exception(settled.failure);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, TimeoutError>();
  } else {
    co_return std::move(*settled.value);
  }
}

template <typename T>
// kept alive by: the scheduler or the test that owns the clock
Awaitable<std::expected<T, TimeoutError>> with_timeout(Clock& clock, std::chrono::nanoseconds limit,
                                                       Awaitable<T> operation) {
  return with_deadline(clock, clock.now() + std::chrono::duration_cast<SteadyTime::duration>(limit),
                       std::move(operation));
}

}  // namespace brellix::runtime
