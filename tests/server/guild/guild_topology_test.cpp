// The guild's view of the link topology: every server of the link
// directory with the software text it announced, the cluster rule applied
// to it when the guild starts, and again after each topology change.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "guild/guild_cluster.h"
#include "guild/guild_service.h"
#include "server/links/supervisor_fixture.h"
#include "testkit/wait.h"
#include "testkit/guild_command_side_stand_in.h"

namespace brellix::guild {
namespace {

links::TopologyEntry server(std::string name, std::string software, std::int32_t route, std::int32_t parent) {
  links::TopologyEntry entry;
  entry.hostname = std::move(name);
  entry.first_text = std::move(software);
  entry.route_id = route;
  entry.parent_route_id = parent;
  entry.port = 8888;
  return entry;
}

bool same(const std::vector<TopologyServer>& servers,
          const std::vector<std::pair<std::string, std::string>>& expected) {
  if (servers.size() != expected.size()) return false;
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (servers[i].name != expected[i].first || servers[i].software != expected[i].second) return false;
  return true;
}

class GuildTopologyTest : public links::testing::SupervisorTest {
 protected:
  void link(const std::string& name, links::TopologyEntry own, std::vector<links::TopologyEntry> behind) {
    auto directory = supervisor_->runtime()->directory->blocking_lock();
    directory->links[name] = links::DirectoryLink{std::move(own), std::move(behind), 5, name};
  }

  // Polls the cluster lists until they are the expected ones (5 s at most).
  static bool cluster_becomes(guild::GuildService& service, const std::vector<std::string>& members,
                              const std::vector<std::string>& ineligible) {
    return brellix::testing::wait_until(
        [&] {
          auto state = service.read_cluster_state();
          return state && state->members == members && state->ineligible == ineligible;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
  }
};

TEST_F(GuildTopologyTest, SnapshotListsEachDirectLinkFollowedByTheServersBehindIt) {
  link("beta.test", server("beta.test", "Brellix Server 1.1.6", 20, 41),
       {server("gamma.test", "opennap 0.44", 30, 20), server("delta.test", "", 31, 30)});
  link("alef.test", server("alef.test", "Brellix Server 1.0", 40, 41), {});
  auto snapshot = scheduler_.block_on(link_topology_snapshot(supervisor_->runtime())).value();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(same(*snapshot, {{"alef.test", "Brellix Server 1.0"},
                               {"beta.test", "Brellix Server 1.1.6"},
                               {"gamma.test", "opennap 0.44"},
                               {"delta.test", ""}}));
}

TEST_F(GuildTopologyTest, NothingOnceTheLinkRuntimeHasGone) {
  auto table = std::make_shared<links::LinkTableCell>(scheduler_.clock(), 2048);
  auto runtime = std::make_shared<links::LinkRuntime>(7, table);
  std::weak_ptr<links::LinkRuntime> held = runtime;
  EXPECT_TRUE(scheduler_.block_on(link_topology_snapshot(held)).value().has_value());
  runtime.reset();
  EXPECT_FALSE(scheduler_.block_on(link_topology_snapshot(held)).value().has_value());
}

// A guild service started over the running link runtime sees a linked
// server that does not run this product, holds the cluster ineligible, and
// becomes eligible again once the topology change takes it away.
TEST_F(GuildTopologyTest, TheClusterRuleFollowsTheLinkedServers) {
  link("beta.test", server("beta.test", "Brellix Server 1.1.6", 20, 41), {server("gamma.test", "opennap 0.44", 30, 20)});
  auto service = guild::GuildService::create(guild::GuildServiceConfig{
      database_, &scheduler_.blocking_pool(), &scheduler_.clock(), scheduler_.executor(), nullptr, nullptr,
      "alpha.test", "", {}, nullptr, brellix::testing::unreached_guild_command_side()});
  auto links_runtime = supervisor_->runtime();
  ::testing::internal::CaptureStderr();
  service->spawn(guild::start_guild_service(service, links_runtime, links_runtime->topology_changed));
  EXPECT_TRUE(cluster_becomes(*service, {"beta.test", "gamma.test"}, {"gamma.test"}));

  {
    auto directory = links_runtime->directory->blocking_lock();
    directory->links["beta.test"].behind.clear();
  }
  links_runtime->topology_changed.notify();
  EXPECT_TRUE(cluster_becomes(*service, {"beta.test"}, {}));
  EXPECT_TRUE(scheduler_.block_on(service->stop(std::chrono::seconds(5))).value());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GUILD_CLUSTER_INELIGIBLE servers=gamma.test\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("BRELLIX_GUILD_CLUSTER_ELIGIBLE\n"), std::string::npos) << lines;
}

// Without a link runtime the cluster stays empty and the stored peers load.
TEST_F(GuildTopologyTest, WithoutLinksTheClusterStaysEmpty) {
  link("beta.test", server("beta.test", "opennap 0.44", 20, 41), {});
  auto service = guild::GuildService::create(guild::GuildServiceConfig{
      database_, &scheduler_.blocking_pool(), &scheduler_.clock(), scheduler_.executor(), nullptr, nullptr,
      "alpha.test", "", {}, nullptr, brellix::testing::unreached_guild_command_side()});
  scheduler_.block_on(guild::start_guild_service(service, {}, runtime::Wakeup{}));
  auto state = service->read_cluster_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->members.empty());
  EXPECT_TRUE(state->ineligible.empty());
  EXPECT_TRUE(scheduler_.block_on(service->stop(std::chrono::seconds(5))).value());
}

}  // namespace
}  // namespace brellix::guild
