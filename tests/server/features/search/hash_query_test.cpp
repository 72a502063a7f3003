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
#include "runtime/task_set.h"
#include "settings/store/settings_control.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using protocol::SharedBytes;
using testing::ReceivedFrame;

const std::string kHex(64, 'a');

// The entry over a real share store: bob shares one file of the content
// root that kHex names, so a started query answers his line and an end
// line counting one, where a query ended at once answers a count of none.
class HashQueryTest : public testing::BrokeringTest {
 protected:
  void SetUp() override {
    bob_ = join("bob", {"song.mp3"}, 6699, registry::PeerAddress::v4(10, 0, 0, 2));
    auto writer = shares::open_share_writer(temp.store);
    ASSERT_TRUE(writer.has_value());
    shares::ShareRoot root{};
    root.fill(0xaa);
    shares::ShareWriterBody body =
        shares::AttachRootsRequest{share_identity_of(key(bob_)), {{"song.mp3", 1000, root}}, nullptr};
    ASSERT_TRUE(shares::apply_writer_request(**writer, body, shares::ApplyInputs{}).has_value());
  }

  static runtime::Awaitable<std::optional<registry::EncodedFrames>> answer_of(
      CommandRuntime runtime, ShareQueryGate gate, std::shared_ptr<LocalShareQueryStarter> starter,
      // kept alive by: the fixture's scheduler, which outlives every block_on
      runtime::BlockingPool& pool, registry::SessionKey key, std::string payload) {
    auto answer = co_await start_hash_query(std::move(runtime), std::move(gate), std::move(starter), pool, key,
                                            SharedBytes::copy_of(payload), protocol::Encoding::Cp932);
    if (!answer) co_return std::nullopt;
    registry::EncodedFrames items;
    while (auto item = co_await answer->receive()) items.push_back(std::move(*item));
    co_return items;
  }

  std::optional<std::vector<ReceivedFrame>> ask(const registry::SessionKey& who, std::string_view payload,
                                                std::shared_ptr<LocalShareQueryStarter> starter) {
    auto answer = scheduler.block_on(answer_of(runtime(), gate_, std::move(starter), scheduler.blocking_pool(), who,
                                               std::string(payload)));
    EXPECT_TRUE(answer);
    if (!answer || !*answer) return std::nullopt;
    return testing::split_runtime_frames(**answer);
  }

  CommandRuntime runtime() {
    CommandRuntimeBuilder b;
    b.server_name("srv").settings(settings_).locale(settings::ProtocolLocale::En);
    return with_listener_delivery(b.build(), egress);
  }

  std::shared_ptr<settings::OpenNapSettingsControl> settings_ =
      std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
  ShareQueryGate gate_;
  runtime::TaskSet tasks_{scheduler.executor()};
  std::shared_ptr<LocalShareQueryStarter> starter_ = std::make_shared<LocalShareQueryStarter>(
      HolderSources{temp.store, registry, &scheduler.blocking_pool()}, tasks_, nullptr);
  std::size_t bob_ = 0;
};

TEST_F(HashQueryTest, StartedOrEndedAtOnce) {
  auto user = key(join("user"));
  auto leech = key(join("leech", {}, 6699, registry::PeerAddress::v4(10, 0, 0, 9), protocol::Encoding::Cp932,
                        registry::kLevelLeech));
  const std::string find = "find " + kHex;
  const std::vector<ReceivedFrame> empty_answer{{9275, "end " + kHex + " 0"}};

  auto started = ask(user, find, starter_);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->size(), 2u);
  EXPECT_TRUE((*started)[0].payload.starts_with("result \"song.mp3\" " + kHex)) << (*started)[0].payload;
  EXPECT_TRUE((*started)[0].payload.ends_with(" bob 0 0")) << (*started)[0].payload;
  EXPECT_EQ((*started)[1], (ReceivedFrame{9275, "end " + kHex + " 1"}));

  EXPECT_EQ(ask(leech, find, starter_), empty_answer);   // a Leech
  EXPECT_EQ(ask(user, find, nullptr), empty_answer);     // no share store
  settings_->share_limits.lock_ignoring_poison()->search_paused = true;
  EXPECT_EQ(ask(user, find, starter_), empty_answer);
  settings_->share_limits.lock_ignoring_poison()->search_paused = false;
}

TEST_F(HashQueryTest, NoAnswerForBadIdentifiersOrVanishedAskers) {
  auto user = key(join("user"));
  EXPECT_EQ(ask(user, "find " + std::string(64, 'A'), starter_), std::nullopt);
  EXPECT_EQ(ask(user, "seek " + kHex, starter_), std::nullopt);
  EXPECT_EQ(ask(registry::SessionKey{registry::SessionId::random(), 9}, "find " + kHex, starter_), std::nullopt);
}

TEST_F(HashQueryTest, OverTheRateLimitGetsTheEmptyAnswer) {
  (*settings_->search_limits.write())->combined_query_rate_limit = 1;
  auto user = key(join("user"));
  EXPECT_EQ(ask(user, "find " + kHex, starter_)->back(), (ReceivedFrame{9275, "end " + kHex + " 1"}));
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
