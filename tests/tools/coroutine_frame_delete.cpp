// Compiled by the test toolchain.coroutine_frame_delete, never linked: the
// shape of our periodic jobs (a loop that awaits a pass coroutine taking the
// job's context by value) in which GCC 12 pairs an Asio coroutine frame's
// aligned allocation with its sized delete and reports a mismatch. The build
// turns that warning off for GCC 12 (cmake/warnings.cmake); when this source
// compiles without the report, the compiler is mended and the flag can go.

#include <chrono>
#include <utility>

#include "background/jobs.h"
#include "persistence/accounts/recovery.h"
#include "runtime/interval.h"

namespace brellix::background {

runtime::Awaitable<void> frame_delete_probe_pass(JobContext context) {
  if (context.runtime.database) {
    auto purge = [database = *context.runtime.database, now = unix_now(context.clock.get())] {
      return persistence::purge_expired_password_reissues(database, now);
    };
    (void)co_await runtime::run_blocking(context.pool.get(), std::move(purge));
  }
}

runtime::Awaitable<void> frame_delete_probe_job(JobContext context) {
  runtime::Interval interval(context.clock.get(), std::chrono::seconds(900), runtime::MissedTicks::CatchUp);
  for (;;) {
    co_await interval.tick();
    auto pass = frame_delete_probe_pass(context);
    co_await std::move(pass);
  }
}

}  // namespace brellix::background
