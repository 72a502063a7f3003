// The network's servers as the extended report and the meta ports see
// them: every direct link and the servers behind it, with the figures each
// last reported, and a server whose row refuses redirects excluded from the
// redirect candidates.
#include <gtest/gtest.h>

#include "bootstrap/link_wiring.h"
#include "server/links/supervisor_fixture.h"

namespace brellix::bootstrap {
namespace {

class LinkServerListTest : public links::testing::SupervisorTest {
 protected:
  static links::TopologyEntry server(std::string name, std::int32_t route, std::int32_t parent, std::uint16_t port) {
    links::TopologyEntry entry;
    entry.hostname = std::move(name);
    entry.first_text = "peer 1.0";
    entry.route_id = route;
    entry.parent_route_id = parent;
    entry.port = port;
    return entry;
  }
};

TEST_F(LinkServerListTest, ReportsAndRedirectCandidatesCarryEachServersReportedFigures) {
  {
    auto directory = supervisor_->runtime()->directory->blocking_lock();
    directory->links["beta.test"] = links::DirectoryLink{
        server("beta.test", 20, 7, 8889), {server("gamma.test", 30, 20, 8890)}, 5, "beta.test"};
  }
  registry::LinkFiguresUpdate figures;
  figures.figure_a = 10;
  figures.figure_b = 300;
  figures.wide_figure = 5'000'000'000;
  figures.figure_c = 50;
  figures.figures_flag = true;
  ASSERT_EQ(remote_->apply_route_figures(20, 5, figures, false), 1);

  auto list = link_server_list(supervisor_);
  auto records = scheduler_.block_on(list->report_records()).value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (auxiliary_ports::ReportRecord{"beta.test", "peer 1.0", 10, 50, 300, 5'000'000'000, 8889, true}));
  // Nothing reported yet: zeros, no hub.
  EXPECT_EQ(records[1], (auxiliary_ports::ReportRecord{"gamma.test", "peer 1.0", 0, 0, 0, 0, 8890, false}));

  auto candidates = scheduler_.block_on(list->redirect_candidates()).value();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].host, "beta.test");
  EXPECT_EQ(candidates[0].load, 10);
  EXPECT_EQ(candidates[0].capacity, 50);
  EXPECT_EQ(candidates[0].port, 8889);
  EXPECT_TRUE(candidates[0].excluded);  // its row takes no redirected clients
  EXPECT_EQ(candidates[1].host, "gamma.test");
  EXPECT_FALSE(candidates[1].excluded);
  EXPECT_FALSE(candidates[1].eligible[0]);  // it has reported nothing
  EXPECT_FALSE(candidates[1].eligible[2]);  // and takes nobody yet
}

}  // namespace
}  // namespace brellix::bootstrap
