// A local user's browse of a user who lives on a guild peer: entries up to the
// limit, then exactly one 213 from whoever removes the pending browse.
#include "brokering/guild_browse.h"

#include <gtest/gtest.h>

#include <thread>

#include "brokering_fixture.h"
#include "runtime/clock.h"
#include "runtime/task_set.h"

namespace brellix::brokering::testing {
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
    if (answer.handled && !answer.stream) {
      EXPECT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
    }
    return answer;
  }
  void settle() { (void)scheduler.block_on(tasks.join()); }
};

TEST_F(GuildBrowse, EntriesUpToTheLimitThenTheEndWithTheAddressWhenShown) {
  auto ann = join("ann");
  auto answer = forward(ann, 2, true);
  EXPECT_TRUE(answer.handled);
  EXPECT_FALSE(answer.stream.has_value());
  EXPECT_EQ(guild->asked_so_far(), std::vector<std::string>{"browse ann carl_on_p1@p1 2"});
  for (auto name : {"1.mp3", "2.mp3", "3.mp3"}) guild->push(0, entry(name));
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}, 167772169});
  settle();
  // The entries carry the name the requester browsed.
  EXPECT_EQ(drain(terminals[ann]), (std::vector<Frame>{{212, "Carl \"1.mp3\" 0 1000 128 44100 60"},
                                                       {212, "Carl \"2.mp3\" 0 1000 128 44100 60"},
                                                       {213, "Carl 167772169"}}));
  EXPECT_FALSE(table->contains({"p1", 1, 1}));
  EXPECT_TRUE(guild->ended_so_far().empty());
}

TEST_F(GuildBrowse, AddressHiddenUnlessAllowed) {
  auto ann = join("ann");
  forward(ann);
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}, 167772169});
  settle();
  EXPECT_EQ(drain(terminals[ann]), (std::vector<Frame>{{213, "Carl 0"}}));
}

TEST_F(GuildBrowse, APeerThatNeverAnswersIsToldToStopAndTheEndCarriesZero) {
  auto ann = join("ann");
  forward(ann, 0xFFFFFFFFu, true);
  clock.advance(kGuildBrowseWindow - std::chrono::seconds(1));
  EXPECT_TRUE(drain(terminals[ann]).empty());
  clock.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(guild->ended_so_far(), (std::vector<GuildRequest>{{"p1", 1, 1}}));
  EXPECT_EQ(drain(terminals[ann]), (std::vector<Frame>{{213, "Carl 0"}}));
}

TEST_F(GuildBrowse, ABrowseEndedElsewhereGetsNoEndFromTheTask) {
  auto ann = join("ann");
  forward(ann);
  EXPECT_TRUE(table->remove({"p1", 1, 1}));
  guild->push(0, entry("1.mp3"));
  guild->drop_senders();
  settle();
  EXPECT_EQ(drain(terminals[ann]), (std::vector<Frame>{{212, "Carl \"1.mp3\" 0 1000 128 44100 60"}}));
}

TEST_F(GuildBrowse, NotForwardedOrAnsweredAtOnce) {
  auto ann = join("ann", {}, 6699, registry::PeerAddress::v4(10, 0, 0, 9), true);
  // No guild user of that name: not handled.
  EXPECT_FALSE(forward(ann, 5, false, "nobody").handled);
  // The peer cannot be asked: an empty browse, ended at once in the
  // requester's encoding.
  guild->browse_accepted = false;
  auto answer = forward(ann);
  ASSERT_TRUE(answer.handled);
  ASSERT_TRUE(answer.stream.has_value());
  auto item = answer.stream->try_receive();
  ASSERT_TRUE(item.has_value());
  std::string_view cursor = item->view();
  auto frame = protocol::split_frame(cursor);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->message_type, 213);
  EXPECT_EQ(frame->payload, "Carl 0");
}

// The peer's end and the deadline race: at most one 213.
TEST_F(GuildBrowse, RacingEndingsDeliverOneEnd) {
  auto ann = join("ann");
  for (int round = 0; round < 20; ++round) {
    auto peers = std::make_shared<FakeGuild>();
    peers->presence["carl"] = GuildUser{"p1", "carl_on_p1", "Carl"};
    guild = peers;
    forward(ann);
    std::thread peer([&] { peers->push(0, GuildRequestEnd{{"p1", 1, 1}, 5}); });
    std::thread timer([&] { clock.advance(kGuildBrowseWindow); });
    std::thread elsewhere([&] { (void)table->remove({"p1", 1, 1}); });
    peer.join();
    timer.join();
    elsewhere.join();
    settle();
    auto frames = drain(terminals[ann]);
    EXPECT_LE(frames.size(), 1u) << "round " << round;
    for (const auto& frame : frames) EXPECT_EQ(frame, (Frame{213, "Carl 0"}));
  }
}

}  // namespace
}  // namespace brellix::brokering::testing
