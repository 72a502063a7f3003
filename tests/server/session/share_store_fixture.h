// A real share store behind a session's share side: the store with its
// writer running, the run's share runtime over it, the session share side
// that the harness hands to the session, the share session a session opens,
// registered for the user and known to the minimum-share sweep's tables,
// and the answer the command side gives a share command. Its own scheduler
// runs the writer's work and a manual clock its spool timers (never
// advanced: spools flush only when asked). Declare it before the harness,
// so that the session ends, and releases its shares, while the writer
// still runs.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "features/sharing/session_share_runtime.h"
#include "features/sharing/share_step.h"
#include "features/sharing/share_sweep.h"
#include "registry/session_key.h"
#include "runtime/queue.h"
#include "runtime/scheduler.h"
#include "session_command/session_command.h"
#include "server/runtime/run_task.h"
#include "server/session/session_harness.h"
#include "server/shares/share_test_support.h"
#include "shares/share_queries.h"
#include "shares/share_runtime.h"
#include "shares/share_writer.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::session::testing {

// A share store in a temporary folder with its writer running, and the
// run's share runtime over it; the writer stops and the store closes when
// it goes.
struct RunningShareStore {
  // `round_weight_limit` bounds each writer round, as in the run's store.
  explicit RunningShareStore(std::uint64_t round_weight_limit = 1000) {
    start.round_weight_limit = round_weight_limit;
    auto [sender, receiver] = runtime::make_unbounded_queue<shares::ShareWriterRequest>();
    auto started = shares::start_share_writer(scheduler.blocking_pool(), start, std::move(receiver), sender);
    if (!started) throw std::runtime_error(describe(started.error()));
    writer.emplace(std::move(*started));
    runtime = std::make_shared<shares::ShareRuntime>(shares::ShareRuntime{
        sender, start.writer_state, start.registrations, start.shutdown, 1, scheduler.executor(), &clock});
  }
  RunningShareStore(const RunningShareStore&) = delete;
  RunningShareStore& operator=(const RunningShareStore&) = delete;
  ~RunningShareStore() {
    if (writer) {
      // A writer marked unhealthy reports its state as its end.
      auto stopped = shares::stop_share_writer(std::move(*writer));
      if (start.writer_state->read() == shares::kShareWriterHealthy) {
        EXPECT_TRUE(stopped.has_value());
      }
    }
    shares::close_share_store(temp.store);
  }

  shares::test::TempShareStore temp;
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler{runtime::testing::workers(2)};
  shares::ShareWriterStart start{temp.store};
  std::optional<shares::ShareWriterHandle> writer;
  std::shared_ptr<shares::ShareRuntime> runtime;
};

// Answers a share command with a stream of the given frames.
inline void answer_with_stream(TakenCommand& command, std::vector<protocol::SharedBytes> elements) {
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(elements.size() + 1);
  for (auto& element : elements) ASSERT_TRUE(sender.try_send(std::move(element)));
  session_command::ShareReply reply;
  reply.stream.emplace(std::move(receiver));
  command.answer(std::move(reply));
}

class ShareStoreFixture {
 public:
  // A small `round_weight_limit` spreads one flush's rows over many writer
  // rounds, each committed on its own.
  explicit ShareStoreFixture(std::uint64_t round_weight_limit = 1000) : store_(round_weight_limit) {
    side_ = std::make_shared<features::SessionShareRuntime>(store_.runtime);
    auto handle = shares::register_share_session(store_.runtime, shares::test::identity(1), std::chrono::seconds(10),
                                                 "alice");
    if (!handle) throw std::runtime_error(describe(handle.error()));
    session_ = std::make_shared<features::StoreShareSession>(std::move(*handle), tables_);
  }
  ShareStoreFixture(const ShareStoreFixture&) = delete;
  ShareStoreFixture& operator=(const ShareStoreFixture&) = delete;
  // The share session goes before the store stops.
  ~ShareStoreFixture() { session_.reset(); }

  const std::shared_ptr<features::SessionShareRuntime>& side() const { return side_; }
  const std::shared_ptr<features::StoreShareSession>& session() const { return session_; }

  // Puts `files` (name, size) in the session's spool, as the share step
  // does with a share list; nothing flushes them until asked.
  void spool(const std::vector<std::pair<std::string, std::int64_t>>& files) {
    std::vector<shares::SpoolAdd> adds;
    for (const auto& [name, size] : files) adds.push_back(std::get<shares::SpoolAdd>(shares::test::add(name, size)));
    ASSERT_TRUE(shares::append_to_spool(session_->handle(), shares::AddSharedFiles{std::move(adds)}));
  }
  // The spool's flushes started.
  std::uint64_t flushes_requested() const {
    return session_->handle().core()->made_spool()->progress.borrow().requested;
  }
  // The spool's flushes whose admission has finished.
  std::uint64_t flushes_completed() const {
    return session_->handle().core()->made_spool()->progress.borrow().completed;
  }
  // The names of the session's files as a browse reads them from the store
  // now, on a connection of its own.
  std::vector<std::string> browsed_names() const {
    std::vector<std::string> names;
    auto rows = shares::browse_shares(store_.temp.store, shares::test::identity(1));
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& row : *rows) names.push_back(row.filename);
    }
    return names;
  }
  // The share-list batches of the session in flight, as the sweep counts them.
  std::uint64_t pending_batches() {
    auto uploads = tables_->uploads.lock();
    if (!uploads) return 0;
    auto found = (*uploads)->find(session_->terminal_key());
    return found == (*uploads)->end() ? 0 : found->second->pending.load();
  }
  // The writer's state turns unhealthy with `storage_class` (0 to 6).
  void mark_unhealthy(shares::ShareStorageClass storage_class) {
    store_.start.writer_state->mark_unhealthy(storage_class);
  }
  // Takes `name` off the session's shares and commits the change.
  void unshare(const std::string& name) {
    ASSERT_TRUE(shares::append_to_spool(session_->handle(), shares::RemoveSharedFile{name}));
    auto flush = runtime::testing::start_task(store_.scheduler, side_->flush_share_spool(session_));
    ASSERT_TRUE(runtime::testing::finish(flush));
  }
  // The writer ends as one that died would: its queue closes, but no
  // shutdown was asked for, so later requests fail.
  void lose_the_writer() {
    ASSERT_TRUE(shares::stop_share_writer(std::move(*store_.writer)).has_value());
    store_.writer.reset();
    store_.start.shutdown->store(false);
  }
  // The root of the share a challenge would pick now, or nothing when no
  // share of the session carries a root.
  std::optional<protocol::qeb::HashRoot> picked_root() {
    auto pick = runtime::testing::start_task(store_.scheduler, side_->pick_root(session_, 0));
    auto done = runtime::testing::finish(pick);
    EXPECT_TRUE(done && done->has_value());
    if (!done || !done->has_value() || !(*done)->found) return std::nullopt;
    return (*done)->root;
  }

  // Holds the thread of the share runtime's executor (its flush, timer
  // and follow-up tasks all run there), so that no spool flush runs until
  // the hold is opened (or goes): what waits for a flush waits as long as
  // the test likes.
  class Hold {
   public:
    explicit Hold(runtime::Scheduler& scheduler) : opened_(release_.get_future().share()) {
      boost::asio::post(scheduler.executor(), [this, opened = opened_] {
        started_.store(true);
        opened.wait();
      });
      EXPECT_TRUE(brellix::testing::wait_until([&] { return started_.load(); }, std::chrono::seconds(10),
                                               std::chrono::milliseconds(1)));
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { open(); }
    void open() {
      if (open_) return;
      open_ = true;
      release_.set_value();
    }

   private:
    std::promise<void> release_;
    std::shared_future<void> opened_;
    std::atomic<bool> started_{false};
    bool open_ = false;
  };
  std::unique_ptr<Hold> hold_flushes() { return std::make_unique<Hold>(store_.scheduler); }

  // The committed totals of the session's shares (files, bytes).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> totals() {
    auto read = runtime::testing::start_task(store_.scheduler, side_->share_done_totals(session_));
    auto done = runtime::testing::finish(read);
    if (!done || !done->has_value()) return std::nullopt;
    return **done;
  }

 private:
  RunningShareStore store_;
  std::shared_ptr<features::SessionShareRuntime> side_;
  std::shared_ptr<features::ShareTrackingTables> tables_ = std::make_shared<features::ShareTrackingTables>();
  std::shared_ptr<features::StoreShareSession> session_;
};

// A session over a store of its own: with the share runtime (what a search
// or a share message needs) unless told otherwise.
struct ShareFixture {
  // Before the session: the session ends, and releases its shares, first.
  ShareStoreFixture store;
  std::optional<SessionHarness> session;

  explicit ShareFixture(bool with_runtime = true, bool compression = false, std::uint64_t round_weight_limit = 1000,
                        SessionOptions options = {})
      : store(round_weight_limit) {
    if (with_runtime) options.share_runtime = store.side();
    if (compression) {
      NegotiatedCapabilities caps;
      caps.compression = true;
      caps.share_done = true;
      caps.accepted = {9230, 9240};
      options.capabilities = caps;
    }
    session.emplace(options);
    session->set_share_session(store.session());
  }
};

}  // namespace brellix::session::testing
