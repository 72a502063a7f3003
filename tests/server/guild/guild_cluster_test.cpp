// The link cluster's rule: which servers are members and which cannot join,
// the peers told of a new member list, every session closed while a server
// cannot join, the connectors woken when it can again, and sessions that
// reach one cluster closed.
#include "guild/guild_cluster.h"

#include <gtest/gtest.h>

#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/guild_command_side_stand_in.h"

namespace brellix::guild {
namespace {

TEST(GuildCluster, CensusKeepsTheFirstRecordOfANameAndTellsTheProduct) {
  const std::vector<TopologyServer> servers{
      {"Alpha", "Brellix Server 1.2"},
      {"alpha", "other 1.0"},             // same name in other case: skipped
      {"bare", "Brellix Server"},         // no version: cannot join
      {"lower", "brellix server 1.0"},    // case matters
      {"with space", "Brellix Server 1"},  // not a member, but runs the product
      {std::string(64, 'x'), "Brellix Server 1"},
      {"old", "opennap 0.44"},
  };
  auto census = features::census_cluster_servers(servers, kProductPrefix);
  EXPECT_EQ(census.valid_names, (std::vector<std::string>{"Alpha", "bare", "lower", "old"}));
  EXPECT_EQ(census.other_software, (std::vector<std::string>{"bare", "lower", "old"}));
}

class GuildClusterRules : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    service_ = GuildService::create(GuildServiceConfig{*database, &scheduler_.blocking_pool(), &scheduler_.clock(),
                                                       scheduler_.executor(), nullptr, nullptr, "local", "", {},
                                                       nullptr, brellix::testing::unreached_guild_command_side()});
  }

  // A peer entry, with a live session when `reported` is given; its close
  // commands are read back through `closes_`.
  void add_peer(const std::string& key, std::optional<std::vector<std::string>> reported, bool live = true) {
    auto table = service_->peer_table().lock();
    ASSERT_TRUE(table);
    features::GuildPeerEntry entry;
    entry.server_name = key == "bravo" ? "Bravo" : key;
    entry.failure_count = 3;
    entry.attempted = true;
    if (live) {
      auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
      auto [close, closed] = runtime::make_watch<std::optional<features::GuildCloseCommand>>(std::nullopt);
      features::GuildPeerSession session{.capabilities = {0}, .outbound = sender};
      session.byte_limit = kPeerByteLimit;
      session.close = std::make_shared<features::GuildCloseChannel>(std::move(close));
      entry.session = std::move(session);
      entry.remote_cluster = std::move(reported);
      queues_.emplace(key, std::move(receiver));
      closes_.emplace(key, std::move(closed));
    }
    (*table)->emplace(key, std::move(entry));
  }

  std::optional<features::GuildCloseCommand> close_of(const std::string& key) { return closes_.at(key).borrow(); }
  std::size_t frames_to(const std::string& key) { return queues_.at(key).size(); }

  brellix::testing::TempDir dir_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<GuildService> service_;
  std::map<std::string, runtime::QueueReceiver<protocol::SharedBytes>> queues_;
  std::map<std::string, runtime::WatchReceiver<std::optional<features::GuildCloseCommand>>> closes_;
};

TEST_F(GuildClusterRules, IneligibleClosesEverySessionAndEligibleAgainWakesEveryPeer) {
  add_peer("north", std::vector<std::string>{});
  add_peer("south", std::vector<std::string>{});
  add_peer("idle", std::nullopt, false);
  ::testing::internal::CaptureStderr();
  apply_cluster_evaluation(*service_, {"local", "old"}, {"old"});
  apply_cluster_evaluation(*service_, {"local", "old"}, {"old"});  // unchanged: nothing
  for (const auto* key : {"north", "south"}) {
    auto close = close_of(key);
    ASSERT_TRUE(close) << key;
    EXPECT_EQ(close->code, 14);
    EXPECT_EQ(close->detail, "cluster-ineligible servers=old");
  }
  EXPECT_EQ(frames_to("north"), 0u);  // no 9008 while ineligible
  apply_cluster_evaluation(*service_, {"local"}, {});
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "BRELLIX_GUILD_CLUSTER_INELIGIBLE servers=old\nBRELLIX_GUILD_CLUSTER_ELIGIBLE\n");
  auto table = service_->peer_table().lock();
  ASSERT_TRUE(table);
  for (const auto& [key, entry] : **table) {
    EXPECT_EQ(entry.failure_count, 0u) << key;
    EXPECT_FALSE(entry.attempted) << key;
  }
  EXPECT_EQ(frames_to("north"), 1u);  // the new member list
  EXPECT_EQ(frames_to("south"), 1u);
}

TEST_F(GuildClusterRules, SessionsReachingOneClusterCloseTheLaterPeer) {
  add_peer("alpha", std::vector<std::string>{"shared"});
  add_peer("bravo", std::vector<std::string>{"shared"});
  add_peer("charlie", std::vector<std::string>{"mine"});
  add_peer("delta", std::vector<std::string>{"local"});
  ::testing::internal::CaptureStderr();
  apply_cluster_evaluation(*service_, {"local"}, {});
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(close_of("alpha"));
  EXPECT_FALSE(close_of("charlie"));
  auto bravo = close_of("bravo");
  ASSERT_TRUE(bravo);
  EXPECT_EQ(bravo->code, 13);
  EXPECT_EQ(bravo->detail, "same-cluster peers=alpha,Bravo");
  auto delta = close_of("delta");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->detail, "same-cluster local peer=delta");
  EXPECT_NE(lines.find("BRELLIX_GUILD_SAME_CLUSTER peer=Bravo detail=same-cluster peers=alpha,Bravo\n"),
            std::string::npos)
      << lines;
}

// The realtime view's guild figures: only peers with a live session, each
// with the users it has here and their shared files.
TEST_F(GuildClusterRules, ConnectedPeerFiguresCountEachLivePeersUsersAndFiles) {
  add_peer("north", std::vector<std::string>{});
  add_peer("south", std::vector<std::string>{});
  add_peer("idle", std::nullopt, false);
  auto& presence = service_->presence();
  ASSERT_TRUE(presence.begin_peer("north", 1, "north", std::nullopt));
  ASSERT_TRUE(presence.upsert("north", 1, wire::UserOnline{"north", "alice", 100, 1, 5, 3, "client", 0}, false, {}));
  ASSERT_TRUE(presence.upsert("north", 1, wire::UserOnline{"north", "bob", 100, 1, 7, 3, "client", 0}, false, {}));
  auto figures = service_->connected_peer_figures();
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0].server, "north");
  EXPECT_EQ(figures[0].users, 2u);
  EXPECT_EQ(figures[0].files, 12u);
  EXPECT_EQ(figures[1].server, "south");
  EXPECT_EQ(figures[1].users, 0u);
  EXPECT_EQ(figures[1].files, 0u);
}

}  // namespace
}  // namespace brellix::guild
