// A local user's browse of a user who lives on a guild peer: entries up to the
// limit, then exactly one 213 from whoever removes the pending browse, all
// in the browse's own result stream.
#include "features/search/guild_browse.h"

#include <gtest/gtest.h>

#include <thread>

#include "features/search/linked_share_query.h"
#include "result_stream_frames.h"
#include "runtime/clock.h"
#include "runtime/task_set.h"
#include "testkit/brokering_fixture.h"
#include "testkit/wait.h"

namespace brellix::features::testing {
namespace {

GuildBrowseEntry entry(std::string file) {
  return GuildBrowseEntry{BrowseRecord{"peer-side-nick", std::move(file), "0 1000 128 44100 60"}};
}

class GuildBrowse : public BrokeringTest {
 protected:
  runtime::TaskSet tasks{scheduler.executor()};
  std::shared_ptr<PendingGuildBrowses> table = std::make_shared<PendingGuildBrowses>();

  void SetUp() override { guild->presence["carl"] = GuildUser{"p1", "carl_on_p1", "Carl"}; }

  LinkedBrowseForward forward(std::size_t requester, std::uint32_t limit = 0xFFFFFFFFu, bool show = false,
                              std::string target = "Carl") {
    LinkedBrowseRequest request{"ann", key(requester), std::move(target), true, limit, show};
    auto c = context();
    c.guild = guild;
    auto answer = forward_guild_browse(c, request, table, clock, tasks);
    // A browse sent to the peer waits for its answers under the deadline.
    if (answer.handled && guild->browse_accepted) {
      EXPECT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
    }
    return answer;
  }
  // The stream of a browse sent to the peer.
  ResultQueueReceiver sent(std::size_t requester, std::uint32_t limit = 0xFFFFFFFFu, bool show = false) {
    auto answer = forward(requester, limit, show);
    EXPECT_TRUE(answer.handled);
    EXPECT_TRUE(answer.stream.has_value());
    return answer.stream ? std::move(*answer.stream) : runtime::make_bounded_queue<protocol::SharedBytes>(1).second;
  }
  void settle() { (void)scheduler.block_on(tasks.join()); }
};

// The peer's entries and its end arrive in the browse's own stream, in
// order, so the reply the requester reads ends with the peer's 213.
TEST_F(GuildBrowse, EntriesUpToTheLimitThenTheEndWithTheAddressWhenShown) {
  auto ann = join("ann");
  auto stream = sent(ann, 2, true);
  EXPECT_EQ(guild->asked_so_far(), std::vector<std::string>{"browse ann carl_on_p1@p1 2"});
  for (auto name : {"1.mp3", "2.mp3", "3.mp3"}) guild->push(0, entry(name));
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}, 167772169});
  settle();
  // The entries carry the name the requester browsed.
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{212, "Carl \"1.mp3\" 0 1000 128 44100 60"},
                                                   {212, "Carl \"2.mp3\" 0 1000 128 44100 60"},
                                                   {213, "Carl 167772169"}}));
  EXPECT_TRUE(drain_brokering(terminals[ann]).empty()) << "nothing goes around the stream";
  EXPECT_FALSE(table->remove({"p1", 1, 1})) << "the end frame took the entry";
  EXPECT_TRUE(guild->ended_so_far().empty());
}

TEST_F(GuildBrowse, AddressHiddenUnlessAllowed) {
  auto ann = join("ann");
  auto stream = sent(ann);
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}, 167772169});
  settle();
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{213, "Carl 0"}}));
}

TEST_F(GuildBrowse, APeerThatNeverAnswersIsToldToStopAndTheEndCarriesZero) {
  auto ann = join("ann");
  auto stream = sent(ann, 0xFFFFFFFFu, true);
  clock.advance(kGuildBrowseWindow - std::chrono::seconds(1));
  EXPECT_TRUE(frames_of(stream).empty());
  clock.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(guild->ended_so_far(), (std::vector<GuildRequest>{{"p1", 1, 1}}));
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{213, "Carl 0"}}));
}

TEST_F(GuildBrowse, ABrowseEndedElsewhereGetsNoEndFromTheTask) {
  auto ann = join("ann");
  auto stream = sent(ann);
  EXPECT_TRUE(table->remove({"p1", 1, 1}));
  guild->push(0, entry("1.mp3"));
  guild->drop_senders();
  settle();
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{212, "Carl \"1.mp3\" 0 1000 128 44100 60"}}));
}

// More entries than the stream holds: the task waits for the reader, and
// nothing is lost on the way.
TEST_F(GuildBrowse, AFullStreamHoldsTheEntriesBackUntilTheyAreRead) {
  auto ann = join("ann", {}, 6699, registry::PeerAddress::v4(10, 0, 0, 9), protocol::Encoding::Utf8);
  auto stream = sent(ann);
  constexpr int kEntries = 3 * static_cast<int>(kGuildBrowseStreamCapacity);
  for (int i = 0; i < kEntries; ++i) guild->push(0, entry("f" + std::to_string(i) + ".mp3"));
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}, 0});
  std::vector<BrokeringFrame> read;
  (void)brellix::testing::wait_until(
      [&] {
        auto more = frames_of(stream);
        read.insert(read.end(), more.begin(), more.end());
        return !read.empty() && read.back().type == 213;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
  settle();
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kEntries) + 1);
  for (int i = 0; i < kEntries; ++i) {
    EXPECT_EQ(read[i], (BrokeringFrame{212, "Carl \"f" + std::to_string(i) + ".mp3\" 0 1000 128 44100 60"}));
  }
  EXPECT_EQ(read.back(), (BrokeringFrame{213, "Carl 0"}));
}

// A requester who stopped reading (gone) does not hold the task: the
// entries are dropped and it still ends when the peer does.
TEST_F(GuildBrowse, ARequesterWhoLeftLeavesTheTaskToEnd) {
  auto ann = join("ann");
  {
    auto stream = sent(ann);
  }
  for (int i = 0; i < 100; ++i) guild->push(0, entry("x.mp3"));
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}, 0});
  settle();
  EXPECT_FALSE(table->remove({"p1", 1, 1})) << "the end frame took the entry";
}

TEST_F(GuildBrowse, NotForwardedOrAnsweredAtOnce) {
  auto ann = join("ann", {}, 6699, registry::PeerAddress::v4(10, 0, 0, 9), protocol::Encoding::Utf8);
  // No guild user of that name: not handled.
  EXPECT_FALSE(forward(ann, 5, false, "nobody").handled);
  // The peer cannot be asked: an empty browse, ended at once in the
  // requester's encoding.
  guild->browse_accepted = false;
  auto answer = forward(ann);
  ASSERT_TRUE(answer.handled);
  ASSERT_TRUE(answer.stream.has_value());
  EXPECT_EQ(frames_of(*answer.stream), (std::vector<BrokeringFrame>{{213, "Carl 0"}}));
}

// The peer's end and the deadline race: at most one 213.
TEST_F(GuildBrowse, RacingEndingsDeliverOneEnd) {
  auto ann = join("ann");
  for (int round = 0; round < 20; ++round) {
    auto peers = std::make_shared<FakeBrokeringGuild>();
    peers->presence["carl"] = GuildUser{"p1", "carl_on_p1", "Carl"};
    guild = peers;
    auto stream = sent(ann);
    std::thread peer([&] { peers->push(0, GuildRequestEnd{{"p1", 1, 1}, 5}); });
    std::thread timer([&] { clock.advance(kGuildBrowseWindow); });
    std::thread elsewhere([&] { (void)table->remove({"p1", 1, 1}); });
    peer.join();
    timer.join();
    elsewhere.join();
    settle();
    auto frames = frames_of(stream);
    EXPECT_LE(frames.size(), 1u) << "round " << round;
    for (const auto& frame : frames) EXPECT_EQ(frame, (BrokeringFrame{213, "Carl 0"}));
  }
}

}  // namespace
}  // namespace brellix::features::testing
