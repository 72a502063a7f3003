#include "shares/share_runtime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "persistence/sqlite.h"
#include "runtime/scheduler.h"
#include "server/runtime/run_task.h"
#include "share_test_support.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"
#include "testkit/temp_dir.h"

namespace brellix::shares {
namespace {

using namespace test;
using Class = ShareStorageClass;
using Reply = ShareWriterReply;
using runtime::testing::finish;
using runtime::testing::start_task;
using namespace std::chrono_literals;

SpoolAdd file(std::string name, std::int64_t size = 1) { return std::get<SpoolAdd>(add(std::move(name), size)); }

// A share runtime whose writer is the test: requests are taken from the
// queue and answered by hand.
struct Runtime : ::testing::Test {
  // The clock outlives the scheduler, whose stop destroys tasks still
  // sleeping on it.
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler{runtime::testing::workers(2)};
  std::pair<runtime::UnboundedSender<ShareWriterRequest>, runtime::QueueReceiver<ShareWriterRequest>> queue =
      runtime::make_unbounded_queue<ShareWriterRequest>();
  std::shared_ptr<ShareRuntime> share_runtime = make_runtime();

  // The writer stops with the case, as the real one stops with the run:
  // requests left unanswered then are dropped by a stop, not by a writer
  // that died.
  ~Runtime() override { share_runtime->shutdown->store(true); }

  std::shared_ptr<ShareRuntime> make_runtime() {
    auto rt = std::make_shared<ShareRuntime>(ShareRuntime{queue.first, std::make_shared<WriterStateCell>(),
                                                          std::make_shared<ShareRegistrations>(),
                                                          std::make_shared<std::atomic<bool>>(false), 2,
                                                          scheduler.executor(), &clock});
    return rt;
  }

  ShareSessionHandle session(std::uint8_t tag, std::uint64_t generation = 1) {
    auto handle = register_share_session(share_runtime, identity(tag, generation), 10s, "alice");
    EXPECT_TRUE(handle.has_value());
    return std::move(*handle);
  }

  // The next request the runtime sent, waiting up to `limit` of real time.
  std::optional<ShareWriterRequest> next_request(
      std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(
          brellix::testing::kDefaultWaitBound)) {
    std::optional<ShareWriterRequest> request;
    (void)brellix::testing::wait_until(
        [&] {
          if (auto taken = queue.second.try_receive()) request = std::move(*taken);
          return request.has_value();
        },
        limit, 1ms);
    return request;
  }
  bool nothing_sent() { return !next_request(50ms).has_value(); }

  // Standard error sent to a file while it lives, readable at any moment
  // (unlike gtest's capture, which ends when read): for a line that follows
  // no state a test can see, waited for in the file itself.
  class StderrFile {
   public:
    StderrFile() : saved_(::dup(STDERR_FILENO)) {
      std::fflush(stderr);
      const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
      EXPECT_GE(fd, 0);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    ~StderrFile() {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    StderrFile(const StderrFile&) = delete;
    StderrFile& operator=(const StderrFile&) = delete;
    // What arrived once `line` is among it, or after the default bound.
    std::string once_it_shows(std::string_view line) const {
      std::string text;
      (void)brellix::testing::wait_until([&] {
        text = brellix::testing::read_file(path());
        return text.find(line) != std::string::npos;
      });
      return text;
    }
    // What has arrived so far.
    std::string text() const { return brellix::testing::read_file(path()); }

   private:
    std::filesystem::path path() const { return dir_.path() / "stderr"; }
    brellix::testing::TempDir dir_;
    int saved_;
  };

  static void reply(ShareWriterRequest& request, Reply answer) { (void)request.reply->send(answer); }

  // Answers one whole flush: its admission and every write slice.
  void answer_flush(Reply admission = Reply::applied()) {
    auto admit = next_request();
    ASSERT_TRUE(admit.has_value());
    ASSERT_TRUE(std::holds_alternative<AdmitSpoolRequest>(admit->body));
    const std::size_t count = std::get<AdmitSpoolRequest>(admit->body).entries->size();
    reply(*admit, admission);
    if (admission != Reply::applied()) return;
    for (std::size_t done = 0; done < count;) {
      auto write = next_request();
      ASSERT_TRUE(write.has_value());
      auto& body = std::get<WriteSpoolRequest>(write->body);
      done += body.end - body.start;
      reply(*write, Reply::applied());
    }
  }

  SpoolProgress progress(const ShareSessionHandle& handle) { return handle.core()->spool()->progress.borrow(); }
};

TEST_F(Runtime, RegistrationNeedsALargerGeneration) {
  auto first = session(1, 5);
  for (std::uint64_t generation : {3, 5}) {
    auto refused = register_share_session(share_runtime, identity(1, generation), 10s, "alice");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ShareStoreErrorKind::SessionStale);
  }
  auto newer = session(1, 6);
  EXPECT_FALSE(is_share_session_current(*share_runtime->registrations, identity(1, 5)));
  EXPECT_TRUE(is_share_session_current(*share_runtime->registrations, identity(1, 6)));
  EXPECT_FALSE(forget_share_session(*share_runtime->registrations, identity(1, 5)));
  EXPECT_TRUE(is_share_session_current(*share_runtime->registrations, identity(1, 6)));
  (void)first.take_registration();

  share_runtime->writer_state->mark_unhealthy(Class::Io);
  auto unavailable = register_share_session(share_runtime, identity(2), 10s, "bob");
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().kind, ShareStoreErrorKind::WriterTaskFailed);
  (void)newer.take_registration();
}

TEST_F(Runtime, ARefusedAppendSpoolsNothing) {
  auto handle = session(1);
  share_runtime->writer_state->mark_unhealthy(Class::Io);
  auto refused = append_to_spool(handle, AddSharedFile{file("a")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ShareStoreError::storage("submit-unhealthy", Class::Io));
  EXPECT_FALSE(progress(handle).pending);
  EXPECT_EQ(clock.pending_timers(), 0u);
  (void)handle.take_registration();
}

TEST_F(Runtime, ValuesTheStoreCannotKeepAreRefusedBeforeTheWriter) {
  auto handle = session(1);
  SpoolAdd negative = file("a", -1);
  SpoolAdd bitrate = file("b");
  bitrate.media = Mp3Attributes{2147483648u, 44100, 1};
  SpoolAdd kind = file("c");
  kind.media = MediaKind{7};
  SpoolAdd name = file("\xff\xfe");
  for (const SpoolAdd& bad : {negative, bitrate, kind, name}) {
    auto refused = append_to_spool(handle, AddSharedFiles{{file("good"), bad}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(share_error_id(refused.error()), "share-entry-invalid");
  }
  EXPECT_TRUE(handle.core()->spool()->entries.empty());
  EXPECT_TRUE(nothing_sent());
}

// Several threads asking for a session's first spool at once get one spool;
// the spools of the callers that lost are freed (ThreadSanitizer and the
// leak check watch the hand-over).
TEST_F(Runtime, TheFirstSpoolIsMadeOnceUnderConcurrentCallers) {
  for (int round = 0; round < 20; ++round) {
    auto handle = session(static_cast<std::uint8_t>(round + 1));
    auto core = handle.core();
    std::atomic<bool> go = false;
    std::vector<ShareSpool*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        seen[i] = core->spool();
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (ShareSpool* spool : seen) EXPECT_EQ(spool, seen[0]);
    EXPECT_EQ(core->made_spool(), seen[0]);
    (void)handle.take_registration();
  }
}

TEST_F(Runtime, ChangesFlushOnlyOnceTheListWasQuietForTheWholeDelay) {
  auto handle = session(1);
  // A session that has shared nothing holds no spool; flush requests and
  // waits see an empty one.
  EXPECT_EQ(handle.core()->made_spool(), nullptr);
  EXPECT_EQ(request_spool_flush(handle), 0u);
  EXPECT_EQ(handle.core()->made_spool(), nullptr);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  clock.advance(5s);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("b")}).has_value());
  clock.advance(5s);  // ten seconds after the first change, five after the second
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  EXPECT_TRUE(nothing_sent());
  EXPECT_TRUE(progress(handle).pending);
  clock.advance(5s);
  auto admit = next_request();
  ASSERT_TRUE(admit.has_value());
  EXPECT_EQ(std::get<AdmitSpoolRequest>(admit->body).entries->size(), 2u);
  EXPECT_EQ(progress(handle).requested, 1u);
  EXPECT_FALSE(progress(handle).pending);
  (void)handle.take_registration();
}

TEST_F(Runtime, RemoveAllDiscardsWhatItSupersedes) {
  auto handle = session(1);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  ASSERT_TRUE(append_to_spool(handle, RemoveAllSharedFiles{}).has_value());
  std::lock_guard lock(handle.core()->spool()->mutex);
  ASSERT_EQ(handle.core()->spool()->entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SpoolRemoveAll>(handle.core()->spool()->entries[0]));
  (void)handle.take_registration();
}

TEST_F(Runtime, EmptyBatchTouchesNothing) {
  auto handle = session(1);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFiles{}).has_value());
  EXPECT_FALSE(progress(handle).pending);
  EXPECT_EQ(clock.pending_timers(), 0u);
  (void)handle.take_registration();
}

TEST_F(Runtime, AppendDuringAFlushIsCarriedByTheNextOne) {
  auto handle = session(1);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  EXPECT_EQ(request_spool_flush(handle), 1u);
  auto admit = next_request();
  ASSERT_TRUE(admit.has_value());
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("b")}).has_value());
  EXPECT_EQ(request_spool_flush(handle), 2u);
  auto waiter = start_task(scheduler, await_spool_flush(handle, 2));

  reply(*admit, Reply::applied());
  auto write = next_request();
  ASSERT_TRUE(write.has_value());
  reply(*write, Reply::applied());
  answer_flush();
  EXPECT_EQ(finish(waiter), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  (void)handle.take_registration();
}

// Whoever waited for a flush sends its next request (an attach, a totals
// read) as soon as the admission shows complete: every write slice of the
// flush must be in the writer's queue by then, or the request can overtake
// the rows it is about.
TEST_F(Runtime, AFlushShowsCompleteOnlyWithEveryWriteSliceQueued) {
  auto handle = session(1);
  std::vector<SpoolAdd> files;
  for (int i = 0; i < 1000; ++i) files.push_back(file("f" + std::to_string(i)));
  ASSERT_TRUE(append_to_spool(handle, AddSharedFiles{std::move(files)}).has_value());
  EXPECT_EQ(request_spool_flush(handle), 1u);
  auto admit = next_request();
  ASSERT_TRUE(admit.has_value());
  ASSERT_TRUE(std::holds_alternative<AdmitSpoolRequest>(admit->body));
  auto progress = handle.core()->made_spool()->progress.subscribe();
  reply(*admit, Reply::applied());
  // Looked at from this thread the moment the admission shows: the flush
  // task sends its slices on another.
  ASSERT_TRUE(brellix::testing::wait_until([&] { return progress.borrow().completed >= 1; },
                                           brellix::testing::kDefaultWaitBound, std::chrono::microseconds(1)));
  EXPECT_EQ(queue.second.size(), 500u);  // slices of two
  for (std::size_t done = 0; done < 1000;) {
    auto write = next_request();
    ASSERT_TRUE(write.has_value());
    auto& body = std::get<WriteSpoolRequest>(write->body);
    done += body.end - body.start;
    reply(*write, Reply::applied());
  }
}

// The written wait is what a reader on another connection relies on: it
// ends with the last write slice of the flush that carries the changes
// appended before it, not with the admission, and a change appended while
// a flush runs is waited for through the flush that follows.
TEST_F(Runtime, WrittenWaitEndsWithTheLastSliceOfTheFlushCarryingItsChanges) {
  auto handle = session(1);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFiles{{file("a"), file("b"), file("c")}}).has_value());
  auto first = start_task(scheduler, await_spool_written(handle));
  auto admit = next_request();
  ASSERT_TRUE(admit.has_value());
  ASSERT_TRUE(std::holds_alternative<AdmitSpoolRequest>(admit->body));
  reply(*admit, Reply::applied());
  std::vector<ShareWriterRequest> slices;
  for (int i = 0; i < 2; ++i) {  // slices of two
    auto write = next_request();
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(std::holds_alternative<WriteSpoolRequest>(write->body));
    slices.push_back(std::move(*write));
  }
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("d")}).has_value());
  auto second = start_task(scheduler, await_spool_written(handle));
  reply(slices[0], Reply::applied());
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "ended before the last slice was written";
  reply(slices[1], Reply::applied());
  EXPECT_EQ(finish(first), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "ended before the flush carrying its change";
  answer_flush();
  EXPECT_EQ(finish(second), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_EQ(progress(handle).requested, 2u);
  (void)handle.take_registration();
}

// A drain takes the entries of the flush a written wait counts on: the wait
// ends with the running flush instead of waiting for one that never starts.
TEST_F(Runtime, WrittenWaitEndsWhenADrainTookTheEntriesItWaitedFor) {
  auto handle = session(1);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  EXPECT_EQ(request_spool_flush(handle), 1u);
  auto admit = next_request();
  ASSERT_TRUE(admit.has_value());
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("b")}).has_value());
  auto waiter = start_task(scheduler, await_spool_written(handle));
  ASSERT_TRUE(brellix::testing::wait_until([&] {
    ShareSpool& spool = *handle.core()->made_spool();
    std::lock_guard lock(spool.mutex);
    return spool.flush_again;
  }));
  (void)drain_share_session_pending(handle.core());
  reply(*admit, Reply::applied());
  auto write = next_request();
  ASSERT_TRUE(write.has_value());
  reply(*write, Reply::applied());
  EXPECT_EQ(finish(waiter), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_EQ(progress(handle).requested, 1u);
  EXPECT_TRUE(nothing_sent());
  (void)handle.take_registration();
}

TEST_F(Runtime, FailedAdmissionIsAnsweredToEveryLaterWait) {
  auto handle = session(1);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  (void)request_spool_flush(handle);
  ::testing::internal::CaptureStderr();
  answer_flush(Reply::failed(Class::Io, "insert-share"));
  auto waiter = start_task(scheduler, await_spool_flush(handle, 7));
  auto answer = finish(waiter);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::optional<std::string>("share-storage-io"));
  // The flush task writes the failure line before it clears `flushing`.
  EXPECT_TRUE(brellix::testing::wait_until([&] { return !progress(handle).flushing; }));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_SHARE_SPOOL_WRITE_FAILED error_id=share-storage-io"),
            std::string::npos);
  (void)handle.take_registration();
}

TEST_F(Runtime, SettledWaitFlushesWaitingEntries) {
  auto handle = session(1);
  auto pause = pause_spool_flushing(handle);
  // The login's pause alone makes no spool: a session that never shares
  // holds none; the spool made by its first change starts held back.
  EXPECT_EQ(handle.core()->made_spool(), nullptr);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  clock.advance(10s);
  EXPECT_TRUE(nothing_sent()) << "a paused spool is not flushed by its timer";
  auto waiter = start_task(scheduler, await_spool_settled(handle));
  answer_flush();
  EXPECT_EQ(finish(waiter), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  (void)handle.take_registration();
}

// The handle's registration, the flush pause and the spool share the
// core's one word: taking the registration once, pausing, resuming and
// making the spool leave each other as they were; a handle moved from is
// not registered and the one moved to is.
TEST_F(Runtime, TheRegistrationThePauseAndTheSpoolKeepApartInTheCore) {
  auto handle = session(1);
  ShareSessionCore& core = *handle.core();
  EXPECT_TRUE(handle.registered());
  core.allow_flush(false);
  EXPECT_TRUE(handle.registered());
  EXPECT_TRUE(handle.take_registration());
  EXPECT_FALSE(handle.registered());
  EXPECT_FALSE(handle.take_registration());
  EXPECT_FALSE(core.flush_allowed());
  ShareSpool* spool = core.spool();
  ASSERT_NE(spool, nullptr);
  EXPECT_EQ(core.made_spool(), spool);
  EXPECT_TRUE(spool->entries.empty());
  core.allow_flush(true);
  EXPECT_TRUE(core.flush_allowed());
  EXPECT_FALSE(handle.registered());
  EXPECT_EQ(core.spool(), spool);

  auto other = session(2);
  ShareSessionHandle moved(std::move(other));
  EXPECT_FALSE(other.registered());
  EXPECT_FALSE(other.take_registration());
  EXPECT_TRUE(moved.registered());
  EXPECT_TRUE(moved.take_registration());
}

TEST_F(Runtime, APauseDroppedBeforeAnyChangeLeavesTheTimerFree) {
  auto handle = session(1);
  { auto pause = pause_spool_flushing(handle); }
  EXPECT_EQ(handle.core()->made_spool(), nullptr);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  clock.advance(10s);
  answer_flush();
  (void)handle.take_registration();
}

TEST_F(Runtime, ForceEnterSettleStepGivesUpAfterItsLimit) {
  auto handle = session(1);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  ::testing::internal::CaptureStderr();
  auto step = start_task(scheduler, force_enter_settle_step(handle, clock, 3s));
  auto admit = next_request();  // the settle wait starts a flush that the test never answers
  ASSERT_TRUE(admit.has_value());
  ASSERT_TRUE(clock.wait_for_timers(2, 5s));  // the spool timer and the step's limit
  clock.advance(3s);
  auto answer = finish(step);
  EXPECT_EQ(answer, std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_FORCE_ENTER_DEGRADED share-settle-timeout"),
            std::string::npos);
  reply(*admit, Reply::applied());
  (void)handle.take_registration();
}

// A session that has spooled nothing answers at once: no limit is armed,
// nothing is asked of the store, no timeout is reported.
TEST_F(Runtime, ForceEnterSettleStepOfASessionThatSpooledNothingAnswersAtOnce) {
  auto handle = session(1);
  ::testing::internal::CaptureStderr();
  auto step = start_task(scheduler, force_enter_settle_step(handle, clock, 3s));
  EXPECT_EQ(finish(step), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  (void)handle.take_registration();
}

TEST_F(Runtime, LogoutDrainsAndSendsTheRemoval) {
  auto handle = session(1);
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
  EXPECT_EQ(request_spool_flush(handle), 1u);
  answer_flush();
  ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("b")}).has_value());
  const StderrFile stderr_file;
  auto released = release_session_shares(handle);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->outcome, ReleaseOutcome::RemovalStarted);
  EXPECT_FALSE(is_share_session_current(*share_runtime->registrations, identity(1)));
  EXPECT_TRUE(handle.core()->spool()->entries.empty());
  auto removal = next_request();
  ASSERT_TRUE(removal.has_value());
  ASSERT_TRUE(std::holds_alternative<RemoveSessionRequest>(removal->body));
  EXPECT_EQ(*std::get<RemoveSessionRequest>(removal->body).owner, "alice");
  reply(*removal, Reply::stale());
  constexpr std::string_view kFailed = "BRELLIX_SHARE_SESSION_CLEANUP_FAILED error_id=share-session-stale";
  EXPECT_NE(stderr_file.once_it_shows(kFailed).find(kFailed), std::string::npos);
  EXPECT_EQ(release_session_shares(handle)->outcome, ReleaseOutcome::NothingDone);
}

// A request the writer drops unanswered fails when the writer died, and
// not when the writer dropped it because the run is stopping (its store
// closes with it): a session that ended, or flushed, just before the stop
// logs no failed cleanup or write.
TEST_F(Runtime, ARequestDroppedByTheWritersStopIsNoFailure) {
  struct Case {
    const char* name;
    bool removal;  // else a write slice of a flush
    bool stopping;
    bool unhealthy;
    const char* line;  // the failure logged, if any
  };
  constexpr const char* kCleanup = "BRELLIX_SHARE_SESSION_CLEANUP_FAILED error_id=share-writer-queue-closed";
  constexpr const char* kWrite = "BRELLIX_SHARE_SPOOL_WRITE_FAILED error_id=share-writer-queue-closed";
  for (const Case& c : {Case{"removal dropped by the stop", true, true, false, nullptr},
                        Case{"removal, writer died", true, false, false, kCleanup},
                        Case{"removal, writer died, then the stop", true, true, true, kCleanup},
                        Case{"write dropped by the stop", false, true, false, nullptr},
                        Case{"write, writer died", false, false, false, kWrite}}) {
    SCOPED_TRACE(c.name);
    share_runtime = make_runtime();
    auto handle = session(1);
    ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
    EXPECT_EQ(request_spool_flush(handle), 1u);
    if (c.removal) answer_flush();
    const StderrFile stderr_file;
    std::optional<ShareWriterRequest> dropped;
    if (c.removal) {
      EXPECT_EQ(release_session_shares(handle)->outcome, ReleaseOutcome::RemovalStarted);
      dropped = next_request();
      ASSERT_TRUE(dropped.has_value());
      ASSERT_TRUE(std::holds_alternative<RemoveSessionRequest>(dropped->body));
    } else {
      auto admit = next_request();
      ASSERT_TRUE(admit.has_value());
      reply(*admit, Reply::applied());
      dropped = next_request();
      ASSERT_TRUE(dropped.has_value());
      ASSERT_TRUE(std::holds_alternative<WriteSpoolRequest>(dropped->body));
    }
    if (c.unhealthy) share_runtime->writer_state->mark_unhealthy(Class::Io);
    if (c.stopping) share_runtime->shutdown->store(true);
    dropped.reset();
    if (c.line) {
      EXPECT_NE(stderr_file.once_it_shows(c.line).find(c.line), std::string::npos);
    } else {
      // A failure line follows the drop within a few scheduler turns.
      EXPECT_TRUE(brellix::testing::stays_false([&] { return !stderr_file.text().empty(); })) << stderr_file.text();
    }
    // Its end would send the next case a removal.
    if (!c.removal) (void)handle.take_registration();
  }
}

TEST_F(Runtime, LogoutDuringShutdownSendsNothing) {
  auto handle = session(1);
  share_runtime->shutdown->store(true);
  auto released = release_session_shares(handle);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->outcome, ReleaseOutcome::NothingDone);
  EXPECT_FALSE(is_share_session_current(*share_runtime->registrations, identity(1)));
  EXPECT_TRUE(nothing_sent());
}

// Every request to the writer names the session's owner, and the name
// stays with the request: a flush in slices and the removal after the
// handle is gone all carry it.
TEST_F(Runtime, EveryWriterRequestCarriesTheOwnerPastTheSession) {
  std::vector<OwnerKey> owners;
  {
    auto handle = session(1);
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file(name)}).has_value());
    }
    EXPECT_EQ(request_spool_flush(handle), 1u);
    auto admit = next_request();
    ASSERT_TRUE(admit.has_value());
    owners.push_back(std::get<AdmitSpoolRequest>(admit->body).owner);
    reply(*admit, Reply::applied());
    for (std::size_t done = 0; done < 3;) {  // slices of two
      auto write = next_request();
      ASSERT_TRUE(write.has_value());
      auto& body = std::get<WriteSpoolRequest>(write->body);
      done += body.end - body.start;
      owners.push_back(body.owner);
      reply(*write, Reply::applied());
    }
  }
  auto removal = next_request();
  ASSERT_TRUE(removal.has_value());
  ASSERT_TRUE(std::holds_alternative<RemoveSessionRequest>(removal->body));
  owners.push_back(std::get<RemoveSessionRequest>(removal->body).owner);
  ASSERT_EQ(owners.size(), 4u);
  for (const auto& owner : owners) {
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(*owner, "alice");
  }
}

TEST_F(Runtime, AbandonedHandleStillSendsTheRemoval) {
  {
    auto handle = session(1);
    ASSERT_TRUE(append_to_spool(handle, AddSharedFile{file("a")}).has_value());
    EXPECT_EQ(request_spool_flush(handle), 1u);
    answer_flush();
  }
  auto removal = next_request();
  ASSERT_TRUE(removal.has_value());
  EXPECT_TRUE(std::holds_alternative<RemoveSessionRequest>(removal->body));
}

// Only a flush sends the writer anything that stores rows: a session whose
// spool never started one ends, by logout or by a dropped handle, without a
// removal, its waiting changes dropped and its registration gone.
TEST_F(Runtime, ASessionThatNeverFlushedEndsWithoutARemoval) {
  struct Case {
    const char* name;
    bool spool_a_file;
    bool abandon;
  };
  for (const Case& c : {Case{"nothing shared", false, false}, Case{"a change still waiting", true, false},
                        Case{"nothing shared, handle dropped", false, true},
                        Case{"a change still waiting, handle dropped", true, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<ShareSessionHandle> handle(session(1));
    if (c.spool_a_file) {
      ASSERT_TRUE(append_to_spool(*handle, AddSharedFile{file("a")}).has_value());
      ASSERT_TRUE(clock.wait_for_timers(1, 5s));
    }
    const auto core = handle->core();
    if (c.abandon) {
      handle.reset();
    } else {
      auto released = release_session_shares(*handle);
      ASSERT_TRUE(released.has_value());
      EXPECT_EQ(released->outcome, ReleaseOutcome::NothingDone);
    }
    EXPECT_FALSE(is_share_session_current(*share_runtime->registrations, identity(1)));
    if (c.spool_a_file) {
      EXPECT_TRUE(core->made_spool()->entries.empty());
    }
    // Nothing is sent, not even once the waiting change's timer has run and
    // found the spool empty.
    clock.advance(10s);
    EXPECT_TRUE(nothing_sent());
    EXPECT_TRUE(brellix::testing::wait_until([&] { return clock.pending_timers() == 0; }));
  }
}

TEST_F(Runtime, TotalsOfAForgottenSessionAreStale) {
  auto handle = session(1);
  (void)forget_share_session(*share_runtime->registrations, identity(1));
  auto totals = start_task(scheduler, read_share_totals(handle));
  auto answer = finish(totals);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind, ShareStoreErrorKind::SessionStale);
  (void)handle.take_registration();
}

// The runtime against the real writer: a flush lands in the store, totals
// come back, and logout removes everything.
TEST(RuntimeWithWriter, FlushTotalsAndLogout) {
  TempShareStore temp;
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler(runtime::testing::workers(2));
  ShareWriterStart start(temp.store);
  auto [sender, receiver] = runtime::make_unbounded_queue<ShareWriterRequest>();
  auto started = start_share_writer(scheduler.blocking_pool(), start, std::move(receiver), sender);
  ASSERT_TRUE(started.has_value());
  auto rt = std::make_shared<ShareRuntime>(ShareRuntime{sender, start.writer_state, start.registrations, start.shutdown,
                                                        1, scheduler.executor(), &clock});
  {
    auto handle = std::move(*register_share_session(rt, identity(1), 10s, "alice"));
    auto other = std::move(*register_share_session(rt, identity(2), 10s, "bob"));
    ASSERT_TRUE(append_to_spool(handle, AddSharedFiles{{file("a", 10), file("b", 20), file("c", 30)}}));
    ASSERT_FALSE(append_to_spool(other, AddSharedFile{file("bad", -1)}).has_value());
    ASSERT_TRUE(append_to_spool(other, AddSharedFile{file("d", 1)}).has_value());
    auto flushed = start_task(scheduler, await_spool_flush(handle, request_spool_flush(handle)));
    EXPECT_EQ(finish(flushed), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    auto other_flushed = start_task(scheduler, await_spool_settled(other));
    EXPECT_EQ(finish(other_flushed), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    auto totals = start_task(scheduler, read_share_totals(handle));
    auto answer = finish(totals);
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(**answer, (ShareTotals{3, 60}));
    EXPECT_TRUE(share_writer_is_healthy(*rt));
    EXPECT_EQ(start.visible_shares->total.load(), 4u);

    EXPECT_EQ(release_session_shares(handle)->outcome, ReleaseOutcome::RemovalStarted);
    (void)brellix::testing::wait_until([&] { return start.visible_shares->total.load() == 1; });
    EXPECT_EQ(start.visible_shares->total.load(), 1u);
  }
  ShareWriterHandle handle = std::move(*started);
  EXPECT_TRUE(stop_share_writer(std::move(handle)).has_value());
  close_share_store(temp.store);
}

// The runtime against the real writer, for the end of a session.
struct SessionEndWithWriter : ::testing::Test {
  TempShareStore temp;
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler{runtime::testing::workers(2)};
  ShareWriterStart start{temp.store};
  std::optional<ShareWriterHandle> writer;
  std::shared_ptr<ShareRuntime> rt;

  void SetUp() override {
    auto [sender, receiver] = runtime::make_unbounded_queue<ShareWriterRequest>();
    auto started = start_share_writer(scheduler.blocking_pool(), start, std::move(receiver), sender);
    ASSERT_TRUE(started.has_value());
    writer = std::move(*started);
    rt = std::make_shared<ShareRuntime>(ShareRuntime{sender, start.writer_state, start.registrations, start.shutdown,
                                                     2, scheduler.executor(), &clock});
  }
  void TearDown() override {
    if (writer) {
      EXPECT_TRUE(stop_share_writer(std::move(*writer)).has_value());
    }
    close_share_store(temp.store);
  }

  ShareSessionHandle session(std::uint8_t tag, std::string owner) {
    auto handle = register_share_session(rt, identity(tag), 10s, std::move(owner));
    EXPECT_TRUE(handle.has_value());
    return std::move(*handle);
  }
  void flush(const ShareSessionHandle& handle) {
    auto flushed = start_task(scheduler, await_spool_flush(handle, request_spool_flush(handle)));
    EXPECT_EQ(finish(flushed), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  }
  // Waits for one writer round of `handle`'s session, after every request
  // sent before it.
  void read_totals(const ShareSessionHandle& handle) {
    auto totals = start_task(scheduler, read_share_totals(handle));
    auto answer = finish(totals);
    EXPECT_TRUE(answer.has_value() && answer->has_value());
  }
  // The rows of the store's tables of files, sessions and counts.
  std::int64_t stored_rows() {
    auto reader = open_share_reader(temp.store);
    EXPECT_TRUE(reader.has_value());
    if (!reader) return -1;
    std::int64_t rows = 0;
    for (const char* table : {"shares", "share_sessions", "share_counts"}) {
      auto count = persistence::query_int64(reader->connection().db(), std::string("SELECT COUNT(*) FROM ") + table);
      EXPECT_TRUE(count.has_value()) << table;
      rows += count.value_or(0);
    }
    return rows;
  }
  // Twice the requests of every committed round (odd while one is written).
  std::uint64_t rounds_word() const { return start.mutation_publication->word.load(); }
};

// Removing every file leaves the session's count row (and, while a sibling
// of the owner shares, its duplicate counts) behind the file rows: the
// session's end still takes everything, whether it shared alone or beside
// another session of its owner.
TEST_F(SessionEndWithWriter, ASessionThatRemovedEverythingLeavesNoRowAtItsEnd) {
  for (const bool with_sibling : {false, true}) {
    SCOPED_TRACE(with_sibling ? "beside a sibling" : "alone");
    std::optional<ShareSessionHandle> sibling;
    if (with_sibling) {
      sibling.emplace(session(2, "alice"));
      ASSERT_TRUE(append_to_spool(*sibling, AddSharedFiles{{file("a", 10), file("z", 5)}}));
      flush(*sibling);
    }
    auto handle = session(1, "alice");
    ASSERT_TRUE(append_to_spool(handle, AddSharedFiles{{file("a", 10), file("b", 20)}}));
    flush(handle);
    ASSERT_TRUE(append_to_spool(handle, RemoveAllSharedFiles{}));
    flush(handle);
    read_totals(handle);
    EXPECT_EQ(start.visible_shares->total.load(), with_sibling ? 2u : 0u);

    const std::uint64_t before = rounds_word();
    EXPECT_EQ(release_session_shares(handle)->outcome, ReleaseOutcome::RemovalStarted);
    EXPECT_TRUE(brellix::testing::wait_until([&] { return rounds_word() >= before + 2; }));
    if (sibling) {
      EXPECT_EQ(release_session_shares(*sibling)->outcome, ReleaseOutcome::RemovalStarted);
      EXPECT_TRUE(brellix::testing::wait_until([&] { return rounds_word() >= before + 4; }));
    }
    EXPECT_EQ(stored_rows(), 0);
    EXPECT_EQ(start.visible_shares->total.load(), 0u);
  }
}

// A session that shared nothing ends without a writer round: the only
// round that follows is the other session's own.
TEST_F(SessionEndWithWriter, ASessionThatSharedNothingEndsWithoutAWriterRound) {
  auto other = session(2, "bob");
  read_totals(other);
  const std::uint64_t before = rounds_word();
  {
    auto handle = session(1, "alice");
    EXPECT_EQ(release_session_shares(handle)->outcome, ReleaseOutcome::NothingDone);
    auto dropped = session(3, "carol");
  }
  read_totals(other);
  EXPECT_EQ(rounds_word(), before + 2);
  EXPECT_EQ(stored_rows(), 0);
  (void)other.take_registration();
}

}  // namespace
}  // namespace brellix::shares
