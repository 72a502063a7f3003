// Requests of linked servers that guild peers help answer: a search answered
// here and at the peers (8018 each, then 8019), and a browse of a user who
// lives on a peer, delivered along the requester's route.
#include <gtest/gtest.h>

#include <thread>

#include "features/search/guild_serving.h"
#include "features/search/linked_serving.h"
#include "runtime/clock.h"
#include "runtime/task_set.h"
#include "testkit/brokering_fixture.h"

namespace brellix::features::testing {
namespace {

using Lines = std::vector<std::string>;

protocol::SharedBytes frame_bytes(std::uint16_t type, std::string_view payload) {
  return *protocol::encode_frame(protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 8192);
}

ResultQueueReceiver local_answer(std::vector<protocol::SharedBytes> items) {
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
  for (auto& item : items) EXPECT_TRUE(sender.try_send(std::move(item)).has_value());
  return std::move(receiver);
}

GuildSearchResult result_from(std::optional<std::string> display, std::string file) {
  return GuildSearchResult{GuildRequest{"p1", 1, 1}, GuildUser{"p1", "owner", std::move(display)},
                           SearchRecord{std::move(file), "0 1000 128 44100 60", "owner", "3", 167772169}};
}

GuildBrowseEntry entry(std::string file) {
  return GuildBrowseEntry{BrowseRecord{"x", std::move(file), "0 1000 128 44100 60"}};
}

class LinkGuildRelay : public BrokeringTest {
 protected:
  runtime::TaskSet tasks{scheduler.executor()};
  const registry::OwningLink route{2, 5};

  LinkSearchTask search_task(std::uint32_t max_guild_results) {
    return LinkSearchTask{.requester = "bob",
                          .query = "song",
                          .links = links,
                          .route = route,
                          .local = local_answer({frame_bytes(201, "\"a.mp3\" 1"), frame_bytes(202, "")}),
                          .guild = guild,
                          .max_guild_results = max_guild_results,
                          .clock = &clock};
  }
  LinkGuildBrowseTask browse_task(std::uint32_t max_entries) {
    LinkGuildBrowseTask task{.guild = guild};
    task.requester = "bob";
    task.route = route;
    task.browsed_nick = "Carl";
    task.user = GuildUser{"p1", "carl_on_p1", "Carl"};
    task.links = links;
    task.max_entries = max_entries;
    task.clock = &clock;
    return task;
  }
  template <typename Task>
  std::thread start(Task task) {
    return std::thread([this, task = std::move(task)]() mutable {
      if constexpr (std::is_same_v<Task, LinkSearchTask>) {
        scheduler.block_on(run_link_search_task(std::move(task)));
      } else {
        scheduler.block_on(run_link_guild_browse_task(std::move(task)));
      }
    });
  }
  Lines link_sent() {
    Lines out;
    for (auto& s : links->sent) out.push_back(std::to_string(s.type) + " " + s.payload);
    return out;
  }
};

TEST_F(LinkGuildRelay, SearchSendsLocalThenGuildResultsThenOneEnd) {
  guild->search_peers = {"p1"};
  auto runner = start(search_task(1));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  EXPECT_EQ(guild->asked_so_far(), Lines{"search bob song 1"});
  guild->push(0, result_from(std::nullopt, "hidden.mp3"));
  guild->push(0, result_from("Owner", "x.mp3"));
  guild->push(0, result_from("Owner", "over-the-maximum.mp3"));
  guild->drop_senders();
  runner.join();
  EXPECT_EQ(link_sent(), (Lines{"8018 bob \"a.mp3\" 1", "8018 bob \"x.mp3\" 0 1000 128 44100 60 Owner 0 3", "8019 bob"}));
  EXPECT_EQ(guild->ended_so_far(), (std::vector<GuildRequest>{{"p1", 1, 1}}));
}

TEST_F(LinkGuildRelay, SearchEndsAtTheDeadlineAndAfterAFailedSend) {
  guild->search_peers = {"p1"};
  auto runner = start(search_task(10));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  clock.advance(kLinkRelayWindowCap);
  runner.join();
  EXPECT_EQ(link_sent(), (Lines{"8018 bob \"a.mp3\" 1", "8019 bob"}));

  // The link refuses the first 8018: no guild phase, the peers are told to
  // stop and 8019 is still tried.
  links->sent.clear();
  links->accept = false;
  ::testing::internal::CaptureStderr();
  scheduler.block_on(run_link_search_task(search_task(10)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_LINK_SEARCH_DEGRADED error_id=remote-terminal-queue-unavailable\n");
  EXPECT_EQ(link_sent(), (Lines{"8018 bob \"a.mp3\" 1", "8019 bob"}));
  EXPECT_EQ(guild->ended_so_far().size(), 2u);
}

TEST_F(LinkGuildRelay, SearchWithAGuildMaximumOfZeroRelaysOnlyLocalResults) {
  guild->search_peers = {"p1"};
  scheduler.block_on(run_link_search_task(search_task(0)));
  EXPECT_EQ(link_sent(), (Lines{"8018 bob \"a.mp3\" 1", "8019 bob"}));
  EXPECT_TRUE(guild->ended_so_far().empty());
}

TEST_F(LinkGuildRelay, BrowseDeliversUpToTheMaximumThenTheEndWithoutTheAddress) {
  auto runner = start(browse_task(2));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  EXPECT_EQ(guild->asked_so_far(), Lines{"browse bob carl_on_p1@p1 2"});
  for (auto name : {"1.mp3", "2.mp3", "3.mp3"}) guild->push(0, entry(name));
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}, 167772169});
  runner.join();
  EXPECT_EQ(links->delivered, (Lines{"bob 5 212 Carl \"1.mp3\" 0 1000 128 44100 60",
                                     "bob 5 212 Carl \"2.mp3\" 0 1000 128 44100 60", "bob 5 213 Carl 0"}));
}

TEST_F(LinkGuildRelay, BrowseNeverAnsweredOrNotAskedEndsWithZero) {
  auto runner = start(browse_task(5));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  clock.advance(kLinkRelayWindowCap);
  runner.join();
  EXPECT_EQ(guild->ended_so_far(), (std::vector<GuildRequest>{{"p1", 1, 1}}));
  EXPECT_EQ(links->delivered, (Lines{"bob 5 213 Carl 0"}));

  links->delivered.clear();
  guild->browse_accepted = false;
  scheduler.block_on(run_link_guild_browse_task(browse_task(5)));
  EXPECT_EQ(links->delivered, (Lines{"bob 5 213 Carl 0"}));
}

// The serving decisions hand such requests to these tasks.
TEST_F(LinkGuildRelay, ServingHandsRequestsToTheGuildTasks) {
  add_remote("bob", 5, 2);
  guild->search_peers = {"p1"};
  guild->presence["carl"] = GuildUser{"p1", "carl_on_p1", "Carl"};
  LinkedServing s{.context = linked_context()};
  s.tasks = &tasks;
  s.clock = &clock;
  s.remote_search_max_results = [] { return std::uint64_t{5000}; };
  s.remote_browse_max_results = [] { return std::optional<std::uint32_t>(0); };
  std::vector<std::string> started;
  s.start_local_search = [&](const registry::RemoteUserRecord& requester, std::string_view query) {
    started.push_back(requester.nick + " " + std::string(query));
    return std::optional(local_answer({frame_bytes(202, "")}));
  };
  auto [sender, receiver] = runtime::make_bounded_queue<LinkedDispatchItem>(kDispatchQueueCapacity);
  auto serve = serve_linked_search(s, sender, protocol::Message{200, protocol::SharedBytes::copy_of("bob song")}, route);
  scheduler.block_on(std::move(serve));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  // The result maximum of the peers never exceeds 1000.
  EXPECT_EQ(guild->asked_so_far(), Lines{"search bob song 1000"});
  EXPECT_EQ(started, Lines{"bob song"});
  guild->drop_senders();
  (void)scheduler.block_on(tasks.join());
  EXPECT_EQ(link_sent(), Lines{"8019 bob"});

  serve_linked_browse(s, sender, protocol::Message{211, protocol::SharedBytes::copy_of("bob carl")}, route);
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  // An enabled maximum of 0 is raised to 1.
  EXPECT_EQ(guild->asked_so_far().back(), "browse bob carl_on_p1@p1 1");
  guild->push(0, GuildRequestEnd{{"p1", 1, 2}, 0});
  (void)scheduler.block_on(tasks.join());
  EXPECT_EQ(links->delivered, Lines{"bob 5 213 carl 0"});
  EXPECT_FALSE(receiver.try_receive().has_value());  // nothing went through the dispatch queue
}

}  // namespace
}  // namespace brellix::features::testing

namespace brellix::features::testing {
namespace {

// One browse of one entry named U+3042 over a link of the given text mode.
class LinkGuildRelayTextMode : public LinkGuildRelay {
 protected:
  Lines browse_over_link(std::uint8_t flag) {
    links->flag = flag;
    auto runner = start(browse_task(5));
    EXPECT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
    guild->push(0, entry("\xE3\x81\x82.mp3"));
    guild->push(0, GuildRequestEnd{{"p1", 1, 1}, 0});
    runner.join();
    return links->delivered;
  }
};

TEST_F(LinkGuildRelayTextMode, BrowseEntriesReachAUtf8LinkAsUtf8) {
  EXPECT_EQ(browse_over_link(1), (Lines{"bob 5 212 Carl \"\xE3\x81\x82.mp3\" 0 1000 128 44100 60", "bob 5 213 Carl 0"}));
}

TEST_F(LinkGuildRelayTextMode, BrowseEntriesReachACp932LinkAsCp932) {
  EXPECT_EQ(browse_over_link(0), (Lines{"bob 5 212 Carl \"\x82\xA0.mp3\" 0 1000 128 44100 60", "bob 5 213 Carl 0"}));
}

}  // namespace
}  // namespace brellix::features::testing
