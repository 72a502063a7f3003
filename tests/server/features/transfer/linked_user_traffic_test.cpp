// The sender check of what users of linked servers negotiate with users
// here (transfers, queue limits, direct browse): never in an envelope, and
// always a user the delivering link owns, named as that link names it.
#include "features/transfer/linked_user_traffic.h"

#include <gtest/gtest.h>

#include "testkit/linked_rules_fixture.h"

namespace brellix::features::testing {
namespace {

class LinkedUserTrafficTest : public LinkedRulesTest {
 protected:
  void SetUp() override {
    LinkedRulesTest::SetUp();
    remote("far_user", 1);
    remote("other_mod", 2, {}, 8);
    remote("far_leech", 0);
  }
};

TEST_F(LinkedUserTrafficTest, TheSenderIsTheDeliveringLinksOwnUser) {
  struct Case {
    Step step;
    Kind kind;
    std::uint16_t type;
    std::string_view payload;
    Out expected;
  };
  const Case cases[] = {
      {relay_link_transfer, Kind::Wrapped, 203, "far_user alice file.mp3", Out::Fatal},
      {relay_link_queue_limit, Kind::Wrapped, 619, "far_user alice file.mp3 3", Out::Fatal},
      {relay_link_direct_browse, Kind::Wrapped, 640, "far_user alice", Out::Fatal},
      {relay_link_transfer, Kind::Direct, 608, "FAR_USER alice file.mp3", Out::Refused},
      {relay_link_transfer, Kind::Routed, 500, "other_mod alice file.mp3", Out::Refused},
      {relay_link_transfer, Kind::Direct, 203, "far_user alice", Out::Refused},
      {relay_link_transfer, Kind::Direct, 203, "far_user alice \x81", Out::Refused},
      {relay_link_transfer, Kind::Direct, 203, "far_leech alice \x81", Out::Handled},  // the broker refuses a Leech
      {relay_link_queue_limit, Kind::Direct, 619, "far_user alice \x81", Out::Handled},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(apply(c.step, c.kind, c.type, c.payload), c.expected)
        << c.type << " kind " << static_cast<int>(c.kind) << " \"" << c.payload << "\"";
    const auto lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.find("BRELLIX_LINK_"), std::string::npos) << c.type << ": " << lines;
  }
  EXPECT_TRUE(links_->take_sent().empty());
}

}  // namespace
}  // namespace brellix::features::testing
