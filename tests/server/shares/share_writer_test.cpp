#include "shares/share_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/scheduler.h"
#include "share_test_support.h"
#include "share_store_counts.h"

namespace brellix::shares {
namespace {

using namespace test;
using Class = ShareStorageClass;
using Reply = ShareWriterReply;

// Records every notice with the publication word at the time of the call.
struct RecordingObserver final : ShareCountObserver {
  explicit RecordingObserver(std::shared_ptr<MutationPublication> publication) : publication(std::move(publication)) {}
  std::shared_ptr<MutationPublication> publication;
  std::mutex mutex;
  std::vector<std::pair<ShareSessionIdentity, std::uint64_t>> counts;
  std::vector<std::uint64_t> words;
  std::vector<std::string> departed;
  std::vector<ShareRejection> rejections;
  bool deliver = true;

  void visible_count_changed(const ShareSessionIdentity& identity, std::uint64_t count) override {
    std::lock_guard lock(mutex);
    counts.emplace_back(identity, count);
    words.push_back(publication->word.load());
  }
  void owner_departed(std::string_view owner) override {
    std::lock_guard lock(mutex);
    departed.emplace_back(owner);
  }
  bool notify_rejection(const ShareSessionIdentity&, const ShareRejection& rejection) override {
    std::lock_guard lock(mutex);
    rejections.push_back(rejection);
    return deliver;
  }
};

struct Writer : ::testing::Test {
  TempShareStore temp;
  runtime::BlockingPool pool;
  ShareWriterStart start{temp.store};
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>(start.mutation_publication);
  std::pair<runtime::UnboundedSender<ShareWriterRequest>, runtime::QueueReceiver<ShareWriterRequest>> queue =
      runtime::make_unbounded_queue<ShareWriterRequest>();
  runtime::UnboundedSender<ShareWriterRequest>& sender = queue.first;
  std::optional<runtime::QueueReceiver<ShareWriterRequest>> receiver{std::move(queue.second)};
  std::optional<ShareWriterHandle> handle;
  OwnerKey alice = make_owner_key("alice");

  Writer() { start.observer = observer; }
  ~Writer() override {
    if (handle) (void)stop_share_writer(std::move(*handle));
  }

  void launch() {
    auto started = start_share_writer(pool, start, std::move(*receiver), sender);
    ASSERT_TRUE(started.has_value()) << describe(started.error());
    handle = std::move(*started);
  }

  void register_session(const ShareSessionIdentity& id) {
    std::lock_guard lock(start.registrations->mutex);
    start.registrations->entries[id.instance] = {id.generation, true};
  }

  runtime::OneshotReceiver<Reply> submit(ShareWriterBody body) {
    auto [reply, receiver_end] = runtime::make_oneshot<Reply>();
    EXPECT_TRUE(sender.send(ShareWriterRequest{std::move(reply), std::move(body)}).has_value());
    return std::move(receiver_end);
  }
  static Reply wait(runtime::OneshotReceiver<Reply>& receiver) {
    auto reply = receiver.blocking_receive();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Reply::failed(Class::Io, "dropped"));
  }
  Reply run(ShareWriterBody body) {
    auto receiver_end = submit(std::move(body));
    return wait(receiver_end);
  }
  // Admission and write of one whole spool.
  std::pair<Reply, Reply> flush(const ShareSessionIdentity& id, std::vector<SpoolEntry> list) {
    auto spool = entries(std::move(list));
    Reply admitted = run(AdmitSpoolRequest{id, alice, spool});
    Reply written = run(WriteSpoolRequest{id, alice, spool, 0, spool->size()});
    return {admitted, written};
  }
};

TEST_F(Writer, RoundsCommitAndPublishTotals) {
  launch();
  const auto a = identity(1);
  const auto b = identity(2);
  register_session(a);
  register_session(b);
  EXPECT_EQ(flush(a, {add("x", 1), add("y", 2)}), std::make_pair(Reply::applied(), Reply::applied()));
  EXPECT_EQ(flush(b, {add("x", 1)}), std::make_pair(Reply::applied(), Reply::applied()));
  EXPECT_EQ(start.visible_shares->total.load(), 2u) << "b's copy of x is a duplicate";
  EXPECT_EQ(start.visible_shares->peak.load(), 3u);
  EXPECT_EQ(start.mutation_publication->word.load(), 8u);

  EXPECT_EQ(run(RemoveSessionRequest{a, alice}), Reply::applied());
  EXPECT_EQ(start.visible_shares->total.load(), 1u);
  std::lock_guard lock(observer->mutex);
  EXPECT_EQ(observer->departed, (std::vector<std::string>{"alice"}));
  ASSERT_FALSE(observer->counts.empty());
  EXPECT_EQ(observer->counts.back(), std::make_pair(b, std::uint64_t{1}));
}

TEST_F(Writer, StaleRequestsAreAnsweredWithoutATransaction) {
  launch();
  const auto a = identity(1);
  EXPECT_EQ(run(AdmitSpoolRequest{a, alice, entries({add("x", 1)})}), Reply::stale());
  EXPECT_EQ(run(ReadTotalsRequest{a, nullptr}), Reply::stale());
  EXPECT_EQ(start.mutation_publication->word.load(), 0u);
  // A removal needs no registration.
  EXPECT_EQ(run(RemoveSessionRequest{a, alice}), Reply::applied());
  EXPECT_EQ(start.mutation_publication->word.load(), 2u);
}

TEST_F(Writer, RoundsTakeOneRequestPerSessionInTurn) {
  const auto a = identity(1);
  const auto b = identity(2);
  register_session(a);
  register_session(b);
  // Everything is queued before the writer starts, so the first round sees
  // all of it: A's three writes and B's one, A ready first.
  auto spool_a = entries({add("a1", 1), add("a2", 1), add("a3", 1)});
  auto spool_b = entries({add("b1", 1)});
  std::vector<runtime::OneshotReceiver<Reply>> replies;
  replies.push_back(submit(WriteSpoolRequest{a, alice, spool_a, 0, 1}));
  replies.push_back(submit(WriteSpoolRequest{a, alice, spool_a, 1, 2}));
  replies.push_back(submit(WriteSpoolRequest{a, alice, spool_a, 2, 3}));
  replies.push_back(submit(WriteSpoolRequest{b, alice, spool_b, 0, 1}));
  launch();
  for (auto& reply : replies) EXPECT_EQ(wait(reply), Reply::applied());
  EXPECT_EQ(start.mutation_publication->word.load(), 8u) << "one round of four";
  auto reader = open_share_reader(temp.store);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(persistence::query_optional_text(reader->connection().db(),
                                             "SELECT group_concat(filename, ',') FROM (SELECT filename FROM shares "
                                             "ORDER BY created_sequence)")
                .value(),
            "a1,b1,a2,a3");
}

TEST_F(Writer, RoundWeightLimitSplitsRounds) {
  start.round_weight_limit = 5;
  std::vector<runtime::OneshotReceiver<Reply>> replies;
  for (std::uint8_t i = 0; i < 6; ++i) {
    register_session(identity(i));
    replies.push_back(submit(AdmitSpoolRequest{identity(i), alice, entries({add("f" + std::to_string(i), 1)})}));
  }
  launch();
  for (auto& reply : replies) EXPECT_EQ(wait(reply), Reply::applied());
  std::lock_guard lock(observer->mutex);
  ASSERT_EQ(observer->words.size(), 6u);
  EXPECT_EQ(std::count(observer->words.begin(), observer->words.end(), 10u), 5) << "first round: five of weight 1";
  EXPECT_EQ(observer->words.back(), 12u);
}

TEST_F(Writer, WriteSpoolWeighsItsRange) {
  start.round_weight_limit = 3;
  const auto a = identity(1);
  const auto b = identity(2);
  register_session(a);
  register_session(b);
  auto big = entries({add("1", 1), add("2", 1), add("3", 1), add("4", 1)});
  auto small = entries({add("s", 1)});
  auto first = submit(WriteSpoolRequest{a, alice, big, 0, 4});
  auto second = submit(WriteSpoolRequest{b, alice, small, 0, 1});
  launch();
  EXPECT_EQ(wait(first), Reply::applied());
  EXPECT_EQ(wait(second), Reply::applied());
  EXPECT_EQ(start.mutation_publication->word.load(), 4u) << "two rounds of one request each";
}

TEST_F(Writer, RejectionNoticesReachASessionOnceUnlessDeliveryFails) {
  start.share_limits->publish(ShareLimits{1, std::nullopt, false});
  launch();
  const auto a = identity(1);
  register_session(a);
  observer->deliver = false;
  flush(a, {add("x", 1), add("y", 1)});
  observer->deliver = true;
  flush(a, {add("z", 1)});
  flush(a, {add("w", 1)});
  std::lock_guard lock(observer->mutex);
  ASSERT_EQ(observer->rejections.size(), 2u) << "retried after a failed delivery, then quiet";
  EXPECT_EQ(observer->rejections[0].filename, "y");
  EXPECT_EQ(observer->rejections[1].filename, "z");
}

TEST_F(Writer, FailedRoundMakesTheWriterUnavailable) {
  launch();
  const auto a = identity(1);
  register_session(a);
  auto failed = run(AdmitSpoolRequest{a, alice, entries({add("bad", -5)})});
  EXPECT_EQ(failed, Reply::failed(Class::Transaction, "convert-share-size"));
  EXPECT_EQ(start.writer_state->read(), static_cast<std::uint8_t>(Class::Transaction));
  EXPECT_EQ(temp.store.health(), Class::Transaction);
  EXPECT_EQ(start.mutation_publication->word.load(), 0u) << "the odd mark is undone";
  auto stopped = stop_share_writer(std::move(*handle));
  handle.reset();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), ShareStoreError::storage("convert-share-size", Class::Transaction));
}

TEST_F(Writer, ShutdownBarrierAnswersAfterEarlierRequests) {
  const auto a = identity(1);
  register_session(a);
  auto before = submit(AdmitSpoolRequest{a, alice, entries({add("x", 1)})});
  auto [barrier_reply, barrier] = runtime::make_oneshot<Reply>();
  ASSERT_TRUE(sender.send(ShareWriterRequest{std::move(barrier_reply), ShutdownRequest{}}).has_value());
  auto after = submit(ReadTotalsRequest{a, nullptr});
  launch();
  EXPECT_EQ(wait(before), Reply::applied());
  EXPECT_EQ(barrier.blocking_receive().value(), Reply::applied());
  EXPECT_FALSE(after.blocking_receive().has_value()) << "requests after the barrier stay unread";
  auto stopped = stop_share_writer(std::move(*handle));
  handle.reset();
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(test::open_connections(temp.store), 0u);
}

// Stopping interrupts the round being written: it rolls back, its requests
// get no answer, and the writer does not count that as a storage failure.
TEST_F(Writer, StopInterruptsARunningRound) {
  const auto a = identity(1);
  register_session(a);
  std::vector<SpoolEntry> many;
  for (int i = 0; i < 200'000; ++i) many.push_back(add("file " + std::to_string(i), 1));
  auto spool = entries(std::move(many));
  launch();
  auto written = submit(WriteSpoolRequest{a, alice, spool, 0, spool->size()});
  while (start.mutation_publication->word.load() % 2 == 0) std::this_thread::yield();
  const auto began = std::chrono::steady_clock::now();
  auto stopped = stop_share_writer(std::move(*handle));
  handle.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(stopped.has_value());
  EXPECT_FALSE(written.blocking_receive().has_value());
  EXPECT_EQ(start.mutation_publication->word.load(), 0u);
  EXPECT_EQ(start.writer_state->read(), kShareWriterHealthy);
  EXPECT_FALSE(temp.store.health().has_value());
  auto reader = open_share_reader(temp.store);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(persistence::query_int64(reader->connection().db(), "SELECT COUNT(*) FROM shares").value(), 0);
}

TEST_F(Writer, StartFailsOnAnUnhealthyStore) {
  mark_share_storage_unhealthy(temp.store, Class::Io);
  auto started = start_share_writer(pool, start, std::move(*receiver), sender);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), ShareStoreError::storage("ensure-share-storage-healthy", Class::Io));
  EXPECT_EQ(start.writer_state->read(), static_cast<std::uint8_t>(Class::Io));
}

}  // namespace
}  // namespace brellix::shares
