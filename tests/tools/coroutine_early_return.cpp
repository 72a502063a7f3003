// Built and run by the test toolchain.coroutine_early_return, on its own (no
// server code), at -O2 with AddressSanitizer and UndefinedBehaviorSanitizer.
//
// Early co_returns are plain code here: a coroutine may leave at any point
// and declare its locals where it uses them. Every shape below (a local with
// a destructor declared after an early co_return in an if, a loop, a switch,
// a try block, a structured binding, a guard awaited from a coroutine, a frame
// destroyed while suspended) must construct and destroy each local exactly
// once; GCC 12 does, and this run fails the day a compiler does not.
//
// The same counters also show the GCC 12 fault that does bite: a temporary
// that copies an object with a destructor, built inside a co_await
// expression, is destroyed twice (scripts/check-coroutines refuses the inline
// capturing lambda). The run fails once that fault is gone too, so that the
// check and its rule can go.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;

int live = 0;        // tracked objects alive now
int bad_destroy = 0;  // destructors run on an object not alive

// A local with a destructor that notices being destroyed twice or never built.
struct Tracked {
  static constexpr unsigned kAlive = 0x600df00d;
  unsigned mark = kAlive;
  std::shared_ptr<int> held;
  explicit Tracked(int value) : held(std::make_shared<int>(value)) { ++live; }
  Tracked(const Tracked& other) : held(other.held) { ++live; }
  Tracked(Tracked&& other) noexcept : held(std::move(other.held)) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() {
    if (mark != kAlive) ++bad_destroy;
    mark = 0xdeaddead;
    --live;
  }
  int value() const { return held ? *held : -1000; }
};

// A real suspension: the coroutine goes back to the executor's queue.
awaitable<void> hop() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

awaitable<void> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<Tracked> tracked_after_hop(int value, int throw_at = -1) {
  co_await hop();
  if (value == throw_at) throw std::runtime_error("thrown");
  co_return Tracked(value);
}

awaitable<std::optional<Tracked>> maybe_tracked(bool present) {
  co_await hop();
  if (!present) co_return std::nullopt;
  co_return Tracked(5);
}

awaitable<std::pair<Tracked, Tracked>> tracked_pair() {
  co_await hop();
  co_return std::pair<Tracked, Tracked>(Tracked(1), Tracked(2));
}

// Early exits in an if, with awaited and plain locals after them.
awaitable<int> after_if(int exit_at) {
  Tracked first(0);
  if (exit_at == 0) co_return 0;
  auto awaited = co_await tracked_after_hop(1);
  if (exit_at == 1) co_return awaited.value();
  Tracked plain(2);
  co_await hop();
  std::vector<Tracked> many{Tracked(3), Tracked(4)};
  if (exit_at == 2) co_return plain.value();
  auto maybe = co_await maybe_tracked(exit_at != 3);
  if (!maybe) co_return -3;
  auto moved = std::move(*maybe);
  co_await hop();
  co_return first.value() + moved.value() + static_cast<int>(many.size());
}

// The link-push shape: a null parameter leaves at once, else a guard is
// awaited and read across further suspensions.
template <typename Build>
awaitable<bool> after_null_parameter(std::shared_ptr<Tracked> source, Build build) {
  bool all = true;
  if (!source) co_return false;
  auto guard = co_await tracked_after_hop(source->value());
  co_await hop();
  if (!build(guard.value())) all = false;
  co_return all;
}

awaitable<int> in_loop(int exit_at) {
  int sum = 0;
  for (int i = 0; i < 4; ++i) {
    if (i == 1) continue;
    if (i == exit_at) co_return sum;
    Tracked step(i);
    co_await hop();
    if (i + 10 == exit_at) co_return sum + step.value();
    Tracked later(i * 10);
    co_await hop();
    sum += step.value() + later.value();
  }
  Tracked tail(100);
  co_await hop();
  co_return sum + tail.value();
}

awaitable<int> in_switch(int which) {
  switch (which) {
    case 0:
      co_return 0;
    case 1: {
      Tracked inner(1);
      co_await hop();
      co_return inner.value();
    }
    default:
      break;
  }
  Tracked after(2);
  co_await hop();
  co_return after.value();
}

awaitable<int> in_try(int throw_at) {
  try {
    if (throw_at == 0) co_return 0;
    Tracked held(1);
    auto awaited = co_await tracked_after_hop(2, throw_at);
    if (throw_at == 3) co_return held.value();
    auto second = co_await tracked_after_hop(4, throw_at);
    co_return held.value() + awaited.value() + second.value();
  } catch (const std::runtime_error&) {
    Tracked handler(9);
  }
  Tracked after_catch(10);
  co_await hop();
  co_return after_catch.value();
}

awaitable<int> with_binding(bool early) {
  if (early) co_return 0;
  auto [left, right] = co_await tracked_pair();
  co_await hop();
  co_return left.value() + right.value();
}

// Left suspended for good: the frame is destroyed with the io_context.
awaitable<int> destroyed_suspended(int exit_at) {
  Tracked first(0);
  if (exit_at == 0) co_return 0;
  Tracked second(1);
  co_await hop();
  if (exit_at == 1) co_return 1;
  Tracked third(2);
  co_await forever();
  Tracked never(3);
  co_return never.value();
}

// The fault that still exists: the lambda copied into the by-value parameter
// of a coroutine, built inside the co_await, is destroyed twice. Its capture
// owns no memory, so the second destruction shows in the counters only.
struct Counted {
  static constexpr unsigned kAlive = 0x600df00d;
  unsigned mark = kAlive;
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() {
    if (mark != kAlive) ++bad_destroy;
    --live;
  }
};
template <typename Fn>
awaitable<int> call(Fn fn) {
  co_return fn();
}
awaitable<int> inline_capture() {
  Counted captured;
  co_return co_await call([captured] { return captured.mark != 0 ? 1 : 0; });
}
awaitable<int> named_capture() {
  Counted captured;
  auto fn = [captured] { return captured.mark != 0 ? 1 : 0; };
  co_return co_await call(std::move(fn));
}

struct Outcome {
  int live_after = 0;
  int bad_destroys = 0;
};

Outcome run(const std::function<awaitable<int>()>& start) {
  live = 0;
  bad_destroy = 0;
  {
    asio::io_context io;
    asio::co_spawn(io, start(), asio::detached);
    for (int i = 0; i < 100 && !io.stopped(); ++i) io.poll();
  }
  return {live, bad_destroy};
}

}  // namespace

int main() {
  struct Shape {
    std::string name;
    std::function<awaitable<int>()> start;
  };
  std::vector<Shape> shapes;
  for (int i = 0; i <= 4; ++i) shapes.push_back({"after_if " + std::to_string(i), [i] { return after_if(i); }});
  for (bool present : {false, true}) {
    shapes.push_back({std::string("after_null_parameter ") + (present ? "set" : "null"), [present]() -> awaitable<int> {
                        auto source = present ? std::make_shared<Tracked>(7) : nullptr;
                        auto build = [](int value) { return value > 0; };
                        auto pushing = after_null_parameter(std::move(source), build);
                        co_return co_await std::move(pushing) ? 1 : 0;
                      }});
  }
  for (int i : {0, 2, 3, 4, 10, 12, 13}) shapes.push_back({"in_loop " + std::to_string(i), [i] { return in_loop(i); }});
  for (int i = 0; i <= 2; ++i) shapes.push_back({"in_switch " + std::to_string(i), [i] { return in_switch(i); }});
  for (int i = -1; i <= 4; ++i) shapes.push_back({"in_try " + std::to_string(i), [i] { return in_try(i); }});
  for (bool early : {false, true})
    shapes.push_back({std::string("with_binding ") + (early ? "early" : "late"), [early] { return with_binding(early); }});
  for (int i = 0; i <= 2; ++i)
    shapes.push_back({"destroyed_suspended " + std::to_string(i), [i] { return destroyed_suspended(i); }});
  shapes.push_back({"named_capture", [] { return named_capture(); }});

  int failures = 0;
  for (const auto& shape : shapes) {
    auto outcome = run(shape.start);
    if (outcome.live_after != 0 || outcome.bad_destroys != 0) {
      std::printf("early return mishandled: %s (%d alive, %d bad destructions)\n", shape.name.c_str(),
                  outcome.live_after, outcome.bad_destroys);
      ++failures;
    }
  }
  auto inline_outcome = run([] { return inline_capture(); });
  if (inline_outcome.live_after != -1) {
    std::printf("a capturing lambda built inside a co_await is no longer destroyed twice: "
                "the check in scripts/check-coroutines can go\n");
    ++failures;
  }
  if (failures == 0) std::printf("%zu early-return shapes handled; inline capture still destroyed twice\n", shapes.size());
  return failures == 0 ? 0 : 1;
}
