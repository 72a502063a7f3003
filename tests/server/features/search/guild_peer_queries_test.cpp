// Searches and browses across the guild: what a local user may ask of the
// peers (no count of 0, no requester the guild cannot carry or that a peer
// reports, at most 1000 results a search), and a peer's search answered
// from the share-query backend: its end without a backend, the count it
// asked for, results the budget drops left out of the count, and nothing at
// all once it is withdrawn.
#include "features/search/guild_peer_queries.h"

#include <gtest/gtest.h>

#include "features/search/linked_share_service.h"
#include "protocol/frame.h"
#include "runtime/scheduler.h"
#include "testkit/guild_fixture.h"
#include "testkit/plain_guild_port.h"

namespace brellix::features {
namespace {

class GuildPeerQueries : public ::testing::Test {
 protected:
  GuildPeerQueries() { guild_->clock_source = &scheduler_.clock(); }
  ~GuildPeerQueries() override {
    if (queries_) queries_->stop();
  }

  // A backend whose every search answers `count` records.
  void attach_backend(int count) {
    LinkedServing serving{.context = {.guild = brellix::testing::plain_guild_port()}};
    serving.start_guild_search = [count](std::string_view, std::string_view) {
      auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(count + 1);
      for (int i = 0; i < count; ++i) {
        const std::string record = "\"song" + std::to_string(i) + ".mp3\" 0 1000 128 44100 60 ann 0 3";
        (void)sender.try_send(*protocol::encode_frame(protocol::Message{201, protocol::SharedBytes::copy_of(record)},
                                                      8192));
      }
      (void)sender.try_send(*protocol::encode_frame(protocol::Message{202, protocol::SharedBytes{}}, 8192));
      return std::optional<ResultQueueReceiver>(std::move(receiver));
    };
    queries_ = std::make_shared<LinkedShareQueryService>(std::move(serving), scheduler_.clock(), scheduler_.executor());
    guild_->queries = queries_;
  }
  // Serves one peer request to its end; `withdrawn`: the peer took it back
  // before it started.
  std::vector<std::string> serve(GuildServedQuery query, bool withdrawn = false) {
    auto [cancel, cancelled] = runtime::make_watch(false);
    if (withdrawn) cancel.send(true);
    auto [outbound, frames] = runtime::make_unbounded_queue<protocol::SharedBytes>();
    GuildSessionSender session{"north", std::move(outbound), std::make_shared<std::atomic<std::uint64_t>>(0), 0, 1,
                               nullptr};
    GuildServeInput input{GuildServedRequest{std::move(session), 7, "home.example"}, "far(north)", std::nullopt,
                          std::move(cancelled), std::move(query)};
    EXPECT_TRUE(scheduler_.block_on(serve_guild_peer_query(guild_, std::move(input))));
    return std::exchange(guild_->served, {});
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<testing::FakeGuild> guild_ = std::make_shared<testing::FakeGuild>();
  std::shared_ptr<LinkedShareQueryService> queries_;
};

TEST_F(GuildPeerQueries, WhatALocalUserMayAskOfThePeers) {
  auto [events, receiver] = runtime::make_unbounded_queue<GuildQueryEvent>();
  guild_->request_peers = {"north", "south"};
  guild_->users.push_back(testing::guild_user("north", "far"));

  EXPECT_EQ(send_guild_search(*guild_, "me", 5000, "dawn", events).size(), 2u);
  EXPECT_TRUE(send_guild_search(*guild_, "me", 0, "dawn", events).empty());
  EXPECT_TRUE(send_guild_search(*guild_, "far", 5, "dawn", events).empty());        // a user of a peer
  EXPECT_TRUE(send_guild_search(*guild_, "two words", 5, "dawn", events).empty());  // no guild token
  EXPECT_TRUE(send_guild_browse(*guild_, "me", 3, "north", "alice", events));
  EXPECT_FALSE(send_guild_browse(*guild_, "me", 0, "north", "alice", events));
  EXPECT_FALSE(send_guild_browse(*guild_, "far", 3, "north", "alice", events));
  EXPECT_FALSE(send_guild_browse(*guild_, "me", 3, "west", "wanda", events));  // takes no requests
  EXPECT_EQ(guild_->asks, (std::vector<std::string>{"9050 me 1000 dawn", "9040 me 3 north alice",
                                                    "9040 me 3 west wanda"}));
}

TEST_F(GuildPeerQueries, APeersRequestWithoutABackendEndsWithCodeThree) {
  EXPECT_EQ(serve({false, 10, "FILENAME CONTAINS \"song\""}), (std::vector<std::string>{"9052 home.example 3 0"}));
  EXPECT_EQ(serve({true, 10, "ann"}), (std::vector<std::string>{"9042 home.example 3 ann 0"}));
}

TEST_F(GuildPeerQueries, APeersSearchIsStreamedUpToItsCountUnderTheBudget) {
  attach_backend(3);
  const std::string query = "FILENAME CONTAINS \"song\"";
  EXPECT_EQ(serve({false, 2, query}),
            (std::vector<std::string>{"9051 home.example \"song0.mp3\" 0 1000 128 44100 60 ann 0 3",
                                      "9051 home.example \"song1.mp3\" 0 1000 128 44100 60 ann 0 3",
                                      "9052 home.example 0 2"}));
  guild_->served_budget = 1;
  EXPECT_EQ(serve({false, 10, query}),
            (std::vector<std::string>{"9051 home.example \"song0.mp3\" 0 1000 128 44100 60 ann 0 3",
                                      "9052 home.example 0 1"}));
  guild_->served_budget = SIZE_MAX;
  EXPECT_TRUE(serve({false, 10, query}, true).empty());
}

}  // namespace
}  // namespace brellix::features
