// The share side of a session: share-change batches, result streams, the
// answers when sharing is unavailable, share done, the own-browse flush and
// the release at session end, over a real share store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "session_harness.h"
#include "share_store_fixture.h"

namespace brellix::session {
namespace {

using testing::Kind;
using testing::payload_of;
using testing::SessionHarness;
using testing::SessionOptions;
using testing::answer_with_stream;
using session_command::SessionCommand;

using testing::ShareFixture;

TEST(ShareSession, ShareListFramesAlreadyBufferedTravelAsOneBatch) {
  ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  auto stream = session.open_search_stream();
  ASSERT_TRUE(stream);
  // All four arrive while the result stream is open and wait complete in the
  // decoder.
  std::string burst = testing::frame(102, "\"old.mp3\"").to_string() + testing::frame(102, "\"old2.mp3\"").to_string() +
                      testing::frame(870, "\"dir\" \"a.mp3\" 1 2 3 4").to_string() +
                      testing::frame(205, "bob hi").to_string();
  auto base = session.received_bytes();
  session.send_bytes(burst);
  ASSERT_TRUE(session.wait_received(base + burst.size()));
  stream.reset();
  auto batch = session.next_command();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->kind, Kind::ClientMessage);
  EXPECT_EQ(batch->message.message_type, 102);
  ASSERT_EQ(batch->share_batch.size(), 2u);
  EXPECT_EQ(batch->share_batch[0].message_type, 102);
  EXPECT_EQ(batch->share_batch[1].message_type, 870);
  ASSERT_TRUE(batch->share_pending);
  EXPECT_TRUE(batch->share_pending->with_additions());
  // The batch spares its user from the minimum-share sweep while it lives.
  EXPECT_EQ(f.store.pending_batches(), 1u);
  batch->share_pending.reset();
  EXPECT_EQ(f.store.pending_batches(), 0u);
  answer_with_stream(*batch, {});
  auto message = session.next_command();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind, Kind::ClientMessage);
  EXPECT_EQ(message->message.message_type, 205);
}

TEST(ShareSession, RemovalsOnlyBatchCountsOnlyPending) {
  ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  session.send(110, "");
  auto batch = session.next_command();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->share_pending);
  EXPECT_FALSE(batch->share_pending->with_additions());
  EXPECT_EQ(f.store.pending_batches(), 1u);
}

TEST(ShareSession, SearchResultsStreamWithNothingBetweenThem) {
  ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  session.send(200, "FILENAME CONTAINS \"song\"");
  auto search = session.next_command();
  ASSERT_TRUE(search);
  EXPECT_EQ(search->kind, Kind::ClientMessage);
  EXPECT_EQ(search->message.message_type, 200);
  EXPECT_FALSE(search->share_pending);
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(4);
  ASSERT_TRUE(sender.try_send(testing::frame(201, "result 1")));
  session_command::ShareReply reply;
  reply.stream.emplace(std::move(receiver));
  search->answer(std::move(reply));
  EXPECT_EQ(payload_of(session.receive()), "result 1");
  // A notice queued while the stream runs follows its end.
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, "notice")}}),
            registry::PushOutcome::Queued);
  ASSERT_TRUE(session.wait_budget_empty());
  ASSERT_TRUE(sender.try_send(testing::frame(201, "result 2")));
  ASSERT_TRUE(sender.try_send(testing::frame(202, "")));
  {
    auto done = std::move(sender);
  }
  EXPECT_EQ(payload_of(session.receive()), "result 2");
  EXPECT_EQ(session.receive()->message_type, 202);
  EXPECT_EQ(payload_of(session.receive()), "notice");
}

// A search answered as a plain call in the reader needs no command: its
// frames are written as they were given, the end frame last. One whose answer goes on
// elsewhere hands back its stream, forwarded as a command's reply stream
// is; a stream-less reply ends the session as there.
TEST(ShareSession, SearchAnsweredInPlaceNeedsNoCommand) {
  ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  auto& executor = session.executor();
  executor.run_directly(
      200, testing::RecordingExecutor::AtOnce{session_command::FrameList{
               testing::frame(201, "result 1"), testing::frame(201, "result 2"), testing::frame(202, "")}});
  session.send(200, "FILENAME CONTAINS \"song\"");
  EXPECT_EQ(payload_of(session.receive()), "result 1");
  EXPECT_EQ(payload_of(session.receive()), "result 2");
  EXPECT_EQ(session.receive()->message_type, 202);

  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(4);
  ASSERT_TRUE(sender.try_send(testing::frame(201, "later 1")));
  session_command::ShareReply reply;
  reply.stream.emplace(std::move(receiver));
  executor.stream_directly(200, std::move(reply));
  session.send(200, "FILENAME CONTAINS \"tune\"");
  EXPECT_EQ(payload_of(session.receive()), "later 1");
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, "held")}}),
            registry::PushOutcome::Queued);
  ASSERT_TRUE(session.wait_budget_empty());
  ASSERT_TRUE(sender.try_send(testing::frame(202, "")));
  {
    auto done = std::move(sender);
  }
  EXPECT_EQ(session.receive()->message_type, 202);
  EXPECT_EQ(payload_of(session.receive()), "held") << "nothing comes between a stream's elements";
  EXPECT_EQ(executor.direct_runs(), 2u);
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(20))) << "no command for either search";

  executor.stream_directly(200, session_command::ShareReply{});
  session.send(200, "x");
  EXPECT_EQ(session.outcome(), close::Io);
}

TEST(ShareSession, ReplyWithoutAStreamEndsWithIo) {
  ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  session.send(200, "x");
  auto search = session.next_command();
  ASSERT_TRUE(search);
  search->answer(session_command::ShareReply{});
  EXPECT_EQ(session.outcome(), close::Io);
}

TEST(ShareSession, UnavailableStorageNoticeOnceAndTerminalReplies) {
  ShareFixture f;
  f.store.mark_unhealthy(shares::ShareStorageClass::Commit);
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  ::testing::internal::CaptureStderr();
  session.send(200, "a");
  session.send(200, "b");
  session.send(211, "Bob");
  session.send(100, "\"x.mp3\" 1 2 3 4 5");
  auto notice = session.receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message_type, 404);
  EXPECT_EQ(session.receive()->message_type, 202);
  EXPECT_EQ(session.receive()->message_type, 202);
  auto browse_end = session.receive();
  ASSERT_TRUE(browse_end);
  EXPECT_EQ(browse_end->message_type, 213);
  EXPECT_EQ(browse_end->payload, "Bob");
  session.send(215, "");
  EXPECT_EQ(session.receive()->message_type, 217);  // nothing for the 100
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "BRELLIX_SHARE_COMMAND_DEGRADED user=alice ip=127.0.0.1 share-storage-unavailable message_type=200\n");
  EXPECT_FALSE(session.next_command(std::chrono::milliseconds(20)));
}

TEST(ShareSession, NoShareRuntimeIsDegradedEveryTime) {
  ShareFixture f(false);
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  ::testing::internal::CaptureStderr();
  session.send(211, "Bob");
  session.send(211, "Carol");
  EXPECT_EQ(payload_of(session.receive()), "Bob");
  EXPECT_EQ(payload_of(session.receive()), "Carol");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SHARE_COMMAND_DEGRADED user=alice ip=127.0.0.1 runtime-unavailable message_type=211\n"
            "BRELLIX_SHARE_COMMAND_DEGRADED user=alice ip=127.0.0.1 runtime-unavailable message_type=211\n");
}

TEST(ShareSession, OwnBrowseFlushesTheSpoolFirst) {
  ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in("Alice"));
  f.store.spool({{"a.mp3", 10}});
  session.send(211, "bob");
  auto other = session.next_command();
  ASSERT_TRUE(other);
  EXPECT_EQ(f.store.flushes_completed(), 0u);
  answer_with_stream(*other, {});
  session.send(211, "aLiCe");
  auto own = session.next_command();
  ASSERT_TRUE(own);
  // The own browse reaches the executor only once the spooled file is in.
  EXPECT_EQ(f.store.flushes_completed(), 1u);
}

// The browse reads the store on a connection of its own, so the list just
// shared must be committed, every slice of it, by the time the browse
// reaches the executor: an admitted list whose rows are still on their way
// through the writer's rounds browses empty or short.
TEST(ShareSession, OwnBrowseRightAfterALongListFindsEveryFile) {
  ShareFixture f(true, false, 1);  // one file per writer round
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in("Alice"));
  std::vector<std::pair<std::string, std::int64_t>> files;
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    names.push_back("f" + std::to_string(i) + ".mp3");
    files.emplace_back(names.back(), 10);
  }
  f.store.spool(files);
  session.send(211, "alice");
  auto own = session.next_command();
  ASSERT_TRUE(own);
  auto browsed = f.store.browsed_names();
  std::sort(browsed.begin(), browsed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(browsed.size(), names.size());
  EXPECT_TRUE(browsed == names);
  answer_with_stream(*own, {});
}

// The wait for the writer can take many rounds: meanwhile what is queued
// for the session still goes out.
TEST(ShareSession, AnOwnBrowseWaitingForTheWriterStillWritesWhatIsQueued) {
  ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in("Alice"));
  f.store.spool({{"a.mp3", 10}});
  auto hold = f.store.hold_flushes();
  session.send(211, "alice");
  // The browse has asked for the flush, which the hold keeps from running.
  ASSERT_TRUE(brellix::testing::wait_until([&] { return f.store.flushes_requested() == 1; }));
  ASSERT_EQ(registry::push_outbound(session.egress(), registry::FramesItem{{testing::frame(404, "notice")}}),
            registry::PushOutcome::Queued);
  EXPECT_EQ(payload_of(session.receive()), "notice");
  hold->open();
  auto own = session.next_command();
  ASSERT_TRUE(own);
  EXPECT_EQ(f.store.browsed_names(), std::vector<std::string>{"a.mp3"});
  answer_with_stream(*own, {});
}

TEST(ShareSession, ShareDoneAnswersInOrder) {
  ShareFixture f(true, true);
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  // Spooled, not yet committed: share done waits for the spool.
  f.store.spool({{"a.mp3", 1000}, {"b.mp3", 1000}, {"c.mp3", 2096}});
  session.send(9240, "");
  auto first = session.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message_type, 9241);
  EXPECT_EQ(first->payload, "3 4096");
  f.store.mark_unhealthy(shares::ShareStorageClass::Transaction);
  ::testing::internal::CaptureStderr();
  session.send(9240, "");
  auto second = session.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message_type, 9242);
  EXPECT_EQ(second->payload, "1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_QEB_SHARE_DONE_FAILED user=alice ip=127.0.0.1 error_id=share-unavailable\n");
}

TEST(ShareSession, ReleasedAtSessionEndAndAFailedReleaseIsReported) {
  {
    ShareFixture f;
    ASSERT_TRUE(f.session->log_in());
    f.session->send(215, "");
    ASSERT_TRUE(f.session->receive());
    f.session->close_client();
    EXPECT_EQ(f.session->outcome(), close::PeerClosed);
    EXPECT_FALSE(f.store.session()->handle().registered());
  }
  {
    ShareFixture f;
    ASSERT_TRUE(f.session->log_in());
    f.session->send(215, "");
    ASSERT_TRUE(f.session->receive());
    // A session that has shared, so that its end has rows to remove.
    f.store.spool({{"a.mp3", 1000}});
    f.store.unshare("a.mp3");
    // The removal of the session's shares finds no writer to take it.
    f.store.lose_the_writer();
    ::testing::internal::CaptureStderr();
    f.session->close_client();
    EXPECT_EQ(f.session->outcome(), close::ShareCleanupFailed);
    const auto lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("BRELLIX_SHARE_SESSION_CLEANUP_FAILED user=alice ip=127.0.0.1 "
                         "error_id=share-writer-queue-closed"),
              std::string::npos)
        << lines;
  }
}

TEST(ShareSession, CompressedResultElementsAreJoinedBeforeTheWrite) {
  ShareFixture f(true, true);
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  session.send(200, "x");
  auto search = session.next_command();
  ASSERT_TRUE(search);
  // Thirty small results waiting at once: joined, then compressed into a
  // container the client unpacks into the same frames.
  std::vector<protocol::SharedBytes> results;
  for (int i = 0; i < 30; ++i) results.push_back(testing::frame(201, "result " + std::string(40, 'r')));
  results.push_back(testing::frame(202, ""));
  answer_with_stream(*search, results);
  auto container = session.receive();
  ASSERT_TRUE(container);
  ASSERT_EQ(container->message_type, 9230);
  auto messages = unpack_compressed_container(container->payload.view(), 8192);
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 31u);
  EXPECT_EQ(messages->back().message_type, 202);
}

// Uncompressed results already waiting leave joined up to the write limit:
// more of them than one joined write holds, of different sizes, and a lone
// end frame after them, all arrive whole and in order.
TEST(ShareSession, WaitingResultElementsArriveWholeAndInOrder) {
  ShareFixture f;
  auto& session = *f.session;
  ASSERT_TRUE(session.log_in());
  session.send(200, "x");
  auto search = session.next_command();
  ASSERT_TRUE(search);
  std::vector<protocol::SharedBytes> results;
  for (int i = 0; i < 120; ++i) {
    results.push_back(testing::frame(201, std::to_string(i) + " " + std::string(300 + 7 * i, 'r')));
  }
  results.push_back(testing::frame(202, ""));
  answer_with_stream(*search, results);
  for (int i = 0; i < 120; ++i) {
    auto frame = session.receive();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->message_type, 201);
    EXPECT_EQ(frame->payload, std::to_string(i) + " " + std::string(300 + 7 * i, 'r'));
  }
  auto end = session.receive();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message_type, 202);
}

}  // namespace
}  // namespace brellix::session
