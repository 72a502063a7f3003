// The relayed-message job's dispatch by type and origin kind: the outcomes
// the dispatch decides itself, and one message of each family showing that
// it reaches its feature's step, driven through handle_message over real
// registries. The rules themselves are tested beside their features.
#include "links/relayed/relayed_handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "persistence/accounts/filename_blocklist.h"
#include "relayed_fixture.h"

namespace brellix::links::relayed::testing {

namespace {

using Kind = LinkOriginKind;
using Out = LinkHandlerOutcome;

class DispatchTest : public RelayedHandlerTest {
 protected:
  void SetUp() override {
    RelayedHandlerTest::SetUp();
    remote("far_user", 1);
    remote("far_mod", 2);
    remote("other_mod", 2, {}, 8);
    remote("stale_mod", 2, {}, kRoute, 10);
    remote("far_leech", 0);
  }
};

TEST_F(DispatchTest, EachTypeAndOriginKindEndsWithItsOutcome) {
  struct Case {
    Kind kind;
    std::uint16_t type;
    std::string_view payload;
    Out expected;
    std::string_view line;  // a line the job writes; empty: none of this subsystem
  };
  const Case cases[] = {
      {Kind::Direct, 642, "a b", Out::Fatal, ""},
      {Kind::Wrapped, 642, "a b", Out::Fatal, ""},
      {Kind::Direct, 10206, "a b", Out::Handled, "BRELLIX_LINK_SHARE_DROPPED error_id=invalid-command-route"},
      {Kind::Wrapped, 9999, "a b", Out::Handled, "BRELLIX_LINK_SHARE_DROPPED error_id=invalid-command-route"},
      // Private messages never travel in an envelope; plain ones reach their step.
      {Kind::Wrapped, 205, "far_user alice hi", Out::Refused,
       "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=broadcast-route"},
      {Kind::Direct, 205, "far_user", Out::Refused, "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields"},
      // What the dispatch ends by origin kind before any step.
      {Kind::Wrapped, 750, "far_user srv", Out::NotPassedOn, ""},
      {Kind::Wrapped, 8002, "alice #c", Out::NotPassedOn, ""},
      {Kind::Wrapped, 8034, "far_user x", Out::NotPassedOn, ""},
      {Kind::Direct, 8028, "#c hi", Out::NotPassedOn, ""},
      {Kind::Routed, 8028, "#c hi", Out::NotPassedOn, ""},
      {Kind::Wrapped, 10120, "7 12345", Out::Fatal, ""},
      {Kind::Routed, 8031, "", Out::NotPassedOn, ""},
      {Kind::Routed, 8032, "keygen", Out::NotPassedOn, ""},
      // One message of each family reaches its step.
      {Kind::Wrapped, 8028, "", Out::Refused, ""},
      {Kind::Routed, 8020, "x", Out::Fatal, ""},
      {Kind::Direct, 8009, "#c speaker 7 1", Out::Refused, ""},
      {Kind::Wrapped, 8017, "far_user 1 2 3", Out::Handled, "BRELLIX_LINKED_USER_UPDATE_DEGRADED link-payload"},
      {Kind::Wrapped, 703, "far_user", Out::Handled, "BRELLIX_DATA_PORT_CHANGE_DEGRADED link-payload"},
      {Kind::Wrapped, 700, "far_user 3", Out::Handled, ""},
      {Kind::Direct, 8112, "far_user 1 2 3 4", Out::Refused, ""},
      {Kind::Direct, 612, "far_mod someone", Out::Refused, ""},
      {Kind::Routed, 10207, "far_mod #c", Out::Refused, ""},
      {Kind::Direct, 402, "far_user #nowhere hi", Out::Refused, ""},
      {Kind::Wrapped, 610, "far_user target", Out::Handled, ""},
      {Kind::Wrapped, 610, "ghost target", Out::Fatal, ""},
      {Kind::Wrapped, 10200, "far_mod", Out::Fatal, ""},
      {Kind::Wrapped, 628, "far_mod hello all", Out::Handled,
       "BRELLIX_LINK_PRIVILEGED_BROADCAST_DROPPED error_id=insufficient-level message_type=628 origin=7 generation=11"},
      {Kind::Wrapped, 203, "far_user alice file.mp3", Out::Fatal, ""},
      {Kind::Wrapped, 619, "far_user alice file.mp3 3", Out::Fatal, ""},
      {Kind::Wrapped, 640, "far_user alice", Out::Fatal, ""},
      {Kind::Direct, 608, "FAR_USER alice file.mp3", Out::Refused, ""},
      {Kind::Routed, 500, "other_mod alice file.mp3", Out::Refused, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(c.kind, c.type, c.payload), c.expected)
        << c.type << " kind " << static_cast<int>(c.kind) << " \"" << c.payload << "\"";
    const auto lines = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(lines.find("BRELLIX_LINK_"), std::string::npos) << c.type << ": " << lines;
    } else {
      EXPECT_NE(lines.find(c.line), std::string::npos) << c.type << ": " << lines;
    }
  }
}

// Block rules that a linked server routed are not passed to the list's step.
TEST_F(RelayedHandlerTest, RoutedBlockRulesNeverReachTheList) {
  auto blocks = persistence::empty_filename_block_list(*database_);
  auto with_blocks = context();
  with_blocks.filename_blocks = blocks;
  settings::LinkSettings syncing;
  syncing.sync_blocks = true;
  with_blocks.link_settings = std::make_shared<const runtime::WatchSender<settings::LinkSettings>>(
      runtime::make_watch(syncing).first);
  handler_ = make_link_message_handler(std::move(with_blocks));
  auto rules = [&] {
    auto state = blocks.state->lock();
    std::vector<std::string> texts;
    for (const auto& rule : (*state)->rules) texts.push_back(rule.text);
    return texts;
  };
  EXPECT_EQ(handle(Kind::Routed, 8032, "keygen"), Out::NotPassedOn);
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(handle(Kind::Direct, 8032, "crack"), Out::NotPassedOn);
  EXPECT_EQ(rules(), std::vector<std::string>{"crack"});
  EXPECT_EQ(handle(Kind::Routed, 8031, ""), Out::NotPassedOn);
  EXPECT_EQ(rules(), std::vector<std::string>{"crack"});
}

}  // namespace
}  // namespace brellix::links::relayed::testing
