#include "features/search/linked_share_service.h"

#include <gtest/gtest.h>

#include "result_stream_frames.h"
#include "runtime/clock.h"
#include "testkit/brokering_fixture.h"

namespace brellix::features::testing {
namespace {

class TopologyFake : public FakeLinks {
 public:
  SearchBroadcast broadcast_search_to_links(const protocol::Message& search) override {
    return {{{7, 1, search}}, {7, 8}};
  }
};

class LinkedService : public BrokeringTest {
 protected:
  std::shared_ptr<TopologyFake> topology = std::make_shared<TopologyFake>();

  LinkedServing serving() {
    LinkedServing s{.context = context()};
    s.context.links = topology;
    return s;
  }
  std::optional<ResultQueueReceiver> search(LinkedShareQueryService& service) {
    LinkedSearchRequest request{"ann", std::nullopt, protocol::Encoding::Cp932, "song", false, true, 10, 10, true};
    return service.search_across_links(request, [] {
      auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(4);
      return std::optional<ResultQueueReceiver>(std::move(receiver));
    });
  }
  void relay(LinkedShareQueryService& service, std::uint16_t type, std::string_view payload,
             registry::OwningLink route) {
    auto run = service.handle_relayed(protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, route);
    scheduler.block_on(std::move(run));
  }
};

// The relayed answers and the link loss reach the pending search; the
// search ends once every server of the topology is done.
TEST_F(LinkedService, RelayedAnswersAndLinkLossEndTheSearch) {
  LinkedShareQueryService service(serving(), clock, scheduler.executor());
  auto stream = search(service);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  relay(service, 8018, "ann r1", {1, 7});
  relay(service, 8019, "ann", {1, 7});
  EXPECT_TRUE(service.searches()->pending("ann"));
  service.on_link_routes_lost({{1, 8}});
  for (int i = 0; i < 1000 && service.searches()->pending("ann"); ++i) std::this_thread::yield();
  EXPECT_FALSE(service.searches()->pending("ann"));
  service.stop();
  EXPECT_EQ(frames_of(*stream), (std::vector<BrokeringFrame>{{201, "r1"}, {202, ""}}));
}

TEST_F(LinkedService, StopEndsPendingSearchesAndServingAnswersLeechesAtOnce) {
  registry::RemoteUserRecord leech;
  leech.nick = "leech";
  leech.route_id = 7;
  leech.link_generation = 1;
  leech.level = 0;
  ASSERT_TRUE(remote_users->register_remote_user(std::move(leech)).has_value());
  LinkedShareQueryService service(serving(), clock, scheduler.executor());
  relay(service, 200, "leech song", {1, 7});
  ASSERT_EQ(topology->sent.size(), 1u);
  EXPECT_EQ(topology->sent[0].type, 8019);
  EXPECT_EQ(topology->sent[0].payload, "leech");

  auto stream = search(service);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  service.stop();
  EXPECT_FALSE(service.searches()->pending("ann"));
  EXPECT_EQ(frames_of(*stream), (std::vector<BrokeringFrame>{{202, ""}}));
  EXPECT_FALSE(search(service).has_value()) << "a stopped service handles nothing";
}

// A browse of a linked server's user goes over the link that owns it, its
// answers and end to come as relayed frames; a user online here, and a
// link that does not take the request, are left to the gate.
TEST_F(LinkedService, BrowsesOfLinkedUsersGoOverTheirLink) {
  auto ann = join("ann");
  auto bob = join("bob");
  add_remote("dora", 7, 1);
  LinkedShareQueryService service(serving(), clock, scheduler.executor());
  auto browse = [&](std::size_t requester, std::string target) {
    const std::string nick = requester == ann ? "ann" : "bob";
    auto run = service.browse_across_links(LinkedBrowseRequest{nick, key(requester), std::move(target), false});
    return *scheduler.block_on(std::move(run));
  };
  auto forwarded = browse(ann, "Dora");
  EXPECT_TRUE(forwarded.handled);
  EXPECT_FALSE(forwarded.stream.has_value());
  ASSERT_EQ(topology->sent.size(), 1u);
  EXPECT_EQ(topology->sent[0].route_id, 7u);
  EXPECT_EQ(topology->sent[0].type, 211);
  EXPECT_EQ(topology->sent[0].payload, "ann Dora");
  // One browse at a time per requester while its answer is awaited.
  EXPECT_FALSE(browse(ann, "dora").handled);

  EXPECT_FALSE(browse(bob, "ann").handled);
  EXPECT_FALSE(browse(bob, "nobody").handled);
  topology->accept = false;
  EXPECT_FALSE(browse(bob, "dora").handled);
  EXPECT_EQ(topology->sent.size(), 2u) << "only bob's browse of dora was offered to the link";
  topology->accept = true;
  EXPECT_TRUE(browse(bob, "dora").handled) << "the refused browse left no plan behind";
  service.stop();
}

// A browse of a user nobody links to goes to the guild peer that has the
// user, with the remote browse maximum; the guild's own requests reach the
// serving side; a stopped service refuses them.
TEST_F(LinkedService, GuildBrowsesAndGuildRequests) {
  auto ann = join("ann");
  guild->presence["carl"] = GuildUser{"p1", "carl_on_p1", "Carl"};
  auto s = serving();
  s.context.guild = guild;
  s.remote_browse_max_results = [] { return std::optional<std::uint32_t>(3); };
  s.sharing_paused = [] { return true; };
  LinkedShareQueryService service(std::move(s), clock, scheduler.executor());
  auto browse = service.browse_across_links(LinkedBrowseRequest{"ann", key(ann), "carl"});
  auto forwarded = *scheduler.block_on(std::move(browse));
  EXPECT_TRUE(forwarded.handled);
  EXPECT_TRUE(forwarded.stream.has_value()) << "the peer's answers come in the stream";
  EXPECT_EQ(guild->asked_so_far(), std::vector<std::string>{"browse ann carl_on_p1@p1 3"});

  // The share step's way in takes guild users only: a user online here or
  // on a linked server is left to the gate, even under a name the guild
  // also shows.
  join("bob");
  add_remote("dora", 7, 1);
  guild->presence["bob"] = GuildUser{"p1", "bob_on_p1", "Bob"};
  guild->presence["dora"] = GuildUser{"p1", "dora_on_p1", "Dora"};
  for (const char* target : {"bob", "dora", "nobody"}) {
    EXPECT_FALSE(service.browse_guild_user(LinkedBrowseRequest{"ann", key(ann), target}).handled) << target;
  }
  auto direct = service.browse_guild_user(LinkedBrowseRequest{"ann", key(ann), "Carl"});
  EXPECT_TRUE(direct.handled && direct.stream);
  EXPECT_EQ(guild->asked_so_far().size(), 2u);
  EXPECT_EQ(service.serve_guild_search({"peeruser", "FILENAME CONTAINS \"x\"", std::nullopt, std::nullopt}).error(),
            guild_refusal::kPaused);
  service.stop();
  EXPECT_EQ(service.serve_guild_search({"peeruser", "FILENAME CONTAINS \"x\"", std::nullopt, std::nullopt}).error(),
            guild_refusal::kLookupFailed);
}

}  // namespace
}  // namespace brellix::features::testing
