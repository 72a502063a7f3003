// The hash query entry: started, or ended at once with the 9275 end line,
// or not answered; then the hash-find worker: result lines per holder of the
// root, the cap, the requester's own copies left out, and the end line with
// the count.
#include "features/search/hash_query.h"

#include <gtest/gtest.h>

#include "features/command/reply_stream.h"
#include "features/search/share_query_starter.h"
#include "runtime/scheduler.h"
#include "shares/share_writer.h"
#include "testkit/brokering_fixture.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using protocol::SharedBytes;
using testing::ReceivedFrame;

struct RecordingHashStarter : HashQueryStarter {
  std::vector<HashQueryInputs> started;
  void start_hash_query(ReplySender sender, HashQueryInputs inputs) override {
    sender.put(*protocol::encode_typed_frame(9275, "from task", 8192));
    started.push_back(std::move(inputs));
  }
};

const std::string kHex(64, 'a');

class HashQueryTest : public testing::EffectsTest {
 protected:
  std::optional<std::vector<ReceivedFrame>> ask(const testing::RuntimeTerminal& who, std::string_view payload,
                                                std::shared_ptr<HashQueryStarter> starter) {
    auto answer = scheduler_.block_on(start_hash_query(runtime_, gate_, std::move(starter), scheduler_.blocking_pool(),
                                                       who.key, SharedBytes::copy_of(payload), protocol::Encoding::Cp932));
    EXPECT_TRUE(answer);
    if (!answer || !*answer) return std::nullopt;
    std::vector<ReceivedFrame> frames;
    while (auto frame = (*answer)->try_receive()) {
      for (auto& f : testing::split_runtime_frames({*frame})) frames.push_back(std::move(f));
    }
    return frames;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  CommandRuntime runtime_ = delivered(builder());
  ShareQueryGate gate_;
  std::shared_ptr<RecordingHashStarter> starter_ = std::make_shared<RecordingHashStarter>();
};

TEST_F(HashQueryTest, StartedOrEndedAtOnce) {
  auto user = log_in("user", 1);
  auto leech = log_in("leech", 0);
  const std::string find = "find " + kHex;
  const std::vector<ReceivedFrame> empty_answer{{9275, "end " + kHex + " 0"}};

  EXPECT_EQ(ask(user, find, starter_), (std::vector<ReceivedFrame>{{9275, "from task"}}));
  ASSERT_EQ(starter_->started.size(), 1u);
  EXPECT_EQ(starter_->started[0].asker.identity().nick, "user");
  EXPECT_EQ(protocol::qeb::format_hash_hex(starter_->started[0].root), kHex);

  EXPECT_EQ(ask(leech, find, starter_), empty_answer);   // a Leech
  EXPECT_EQ(ask(user, find, nullptr), empty_answer);     // no share store
  settings_->share_limits.lock_ignoring_poison()->search_paused = true;
  EXPECT_EQ(ask(user, find, starter_), empty_answer);
  settings_->share_limits.lock_ignoring_poison()->search_paused = false;
  EXPECT_EQ(starter_->started.size(), 1u);
}

TEST_F(HashQueryTest, NoAnswerForBadIdentifiersOrVanishedAskers) {
  auto user = log_in("user", 1);
  EXPECT_EQ(ask(user, "find " + std::string(64, 'A'), starter_), std::nullopt);
  EXPECT_EQ(ask(user, "seek " + kHex, starter_), std::nullopt);
  testing::RuntimeTerminal gone{registry::SessionKey{registry::SessionId::random(), 9}, {}, std::move(user.outbound),
                             std::move(user.close_requests)};
  EXPECT_EQ(ask(gone, "find " + kHex, starter_), std::nullopt);
  EXPECT_TRUE(starter_->started.empty());
}

TEST_F(HashQueryTest, OverTheRateLimitGetsTheEmptyAnswer) {
  (*settings_->search_limits.write())->combined_query_rate_limit = 1;
  auto user = log_in("user", 1);
  EXPECT_EQ(ask(user, "find " + kHex, starter_)->front().payload, "from task");
  EXPECT_EQ(ask(user, "find " + kHex, starter_), (std::vector<ReceivedFrame>{{9275, "end " + kHex + " 0"}}));
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using registry::PeerAddress;
using testing::BrokeringTest;
using testing::BrokeringFrame;

// What the starter behind the hash query entry forwards into the entry's
// reply stream, until the stream ends.
runtime::Awaitable<std::vector<BrokeringFrame>> start_and_collect(HolderSources sources, features::HashQueryInputs inputs) {
  runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
  LocalShareQueryStarter starter(std::move(sources), tasks, nullptr);
  auto [sender, stream] = features::make_reply_stream(features::kShareQueryStreamCapacity);
  starter.start_hash_query(std::move(sender), std::move(inputs));
  std::vector<BrokeringFrame> frames;
  while (auto item = co_await stream.receive()) {
    std::string_view cursor = item->view();
    while (auto frame = protocol::split_frame(cursor)) frames.push_back({frame->message_type, std::string(frame->payload)});
  }
  (void)co_await tasks.join();
  co_return frames;
}

class HashFind : public BrokeringTest {
 protected:
  shares::ShareRoot root = [] {
    shares::ShareRoot r{};
    r.fill(0xab);
    return r;
  }();
  std::string hex = [] {
    std::string text;
    for (int i = 0; i < 32; ++i) text += "ab";
    return text;
  }();

  void attach(std::size_t index, std::string name) {
    auto writer = shares::open_share_writer(temp.store);
    ASSERT_TRUE(writer.has_value());
    shares::ShareWriterBody body =
        shares::AttachRootsRequest{share_identity_of(key(index)), {{std::move(name), 1000, root}}, nullptr};
    ASSERT_TRUE(shares::apply_writer_request(**writer, body, shares::ApplyInputs{}).has_value());
  }
  std::vector<BrokeringFrame> find(std::size_t requester, std::uint64_t cap, std::uint64_t* count = nullptr) {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(256);
    HashFindQuery query(HolderSources{temp.store, registry, &scheduler.blocking_pool()}, std::move(sender));
    query.limits.default_results = cap;
    query.root = root;
    query.requester_level = 1;
    query.requester_name = *registry->nick_of_session(key(requester));
    query.requester_key = key(requester);
    query.facts.data_port = 6699;
    query.max_payload = 2048;
    auto found = scheduler.block_on(run_qeb_hash_find(std::move(query)));
    EXPECT_TRUE(found.has_value());
    if (count && found) *count = *found;
    std::vector<BrokeringFrame> frames;
    while (auto item = receiver.try_receive()) {
      std::string_view cursor = item->view();
      while (auto frame = protocol::split_frame(cursor)) frames.push_back({frame->message_type, std::string(frame->payload)});
    }
    return frames;
  }
};

TEST_F(HashFind, ResultLinesThenEndWithTheCount) {
  auto me = join("amy", {"mine.mp3"});
  attach(me, "mine.mp3");
  std::vector<std::size_t> holders;
  for (int i = 0; i < 5; ++i) {
    holders.push_back(join("h" + std::to_string(i), {"copy" + std::to_string(i) + ".mp3"}));
    attach(holders.back(), "copy" + std::to_string(i) + ".mp3");
  }
  std::uint64_t count = 0;
  auto frames = find(me, 100, &count);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(count, 5u) << "the requester's own copy is never counted";
  EXPECT_EQ(frames[0],
            (BrokeringFrame{9275, "result \"copy0.mp3\" " + hex + " 1000 128 44100 200 h0 0 0"}));
  EXPECT_EQ(frames.back(), (BrokeringFrame{9275, "end " + hex + " 5"}));

  frames = find(me, 3, &count);
  EXPECT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames.back(), (BrokeringFrame{9275, "end " + hex + " 3"}));

  ASSERT_TRUE(registry->withdraw_terminal(key(holders[0])).value());
  frames = find(me, 100, &count);
  EXPECT_EQ(count, 4u) << "a holder that left is neither sent nor counted";
}

TEST_F(HashFind, UnknownRootGivesOnlyTheEnd) {
  auto me = join("amy", {"mine.mp3"});
  attach(me, "mine.mp3");
  EXPECT_EQ(find(me, 100), (std::vector<BrokeringFrame>{{9275, "end " + hex + " 0"}}));
}

// A client's 9274 reaches the same worker through the share-query starter:
// the holder's line, then the end line, in the entry's reply stream.
TEST_F(HashFind, TheStarterRunsTheFindForTheEntry) {
  auto me = join("amy");
  auto holder = join("bob", {"song.mp3"}, 6699, PeerAddress::v4(10, 0, 0, 2));
  attach(holder, "song.mp3");
  auto snapshot = registry->snapshot_session(key(me));
  ASSERT_TRUE(snapshot && *snapshot);
  features::HashQueryInputs inputs{key(me), **snapshot, root, protocol::Encoding::Cp932, 2048, {}};
  auto frames = scheduler.block_on(
      start_and_collect(HolderSources{temp.store, registry, &scheduler.blocking_pool()}, std::move(inputs)));
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].type, 9275);
  EXPECT_TRUE((*frames)[0].payload.starts_with("result \"song.mp3\" " + hex)) << (*frames)[0].payload;
  EXPECT_EQ((*frames)[1], (BrokeringFrame{9275, "end " + hex + " 1"}));
}

}  // namespace
}  // namespace brellix::features
