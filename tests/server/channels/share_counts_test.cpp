#include "channels/share_counts.h"

#include <gtest/gtest.h>

#include <map>

#include "channel_fixture.h"
#include "channels/channel_join.h"
#include "channels/channel_views.h"
#include "server/registry/registry_fixture.h"
#include "server/registry/shared_files.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

// Members of #r over a real session registry whose share index reads a real
// share store: two terminals of "Owner" and one of "solo".
class ShareEventSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = registry::testing::log_in(*registry_, registry::testing::login_of("Owner", registry::kLevelUser, 1));
    owner_again_ = registry::testing::log_in(*registry_, registry::testing::login_of("Owner", registry::kLevelUser, 1));
    solo_ = registry::testing::log_in(*registry_, registry::testing::login_of("solo"));
    ASSERT_TRUE(owner_ && owner_again_ && solo_);
    members_[0].member.session_key = owner_->key;
    members_[1].member.session_key = owner_again_->key;
    members_[2].member.session_key = solo_->key;
    ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
    for (auto& m : members_) {
      ASSERT_TRUE(register_channel_session(context_, m.member.session_key));
      ASSERT_TRUE(join_channel(context_, {}, policy, JoinRequest{"#r", &m.member, false, "", true, false}));
    }
  }
  // The shown counts of #r by nickname, in member order.
  std::map<std::string, std::vector<std::uint64_t>> shown() {
    std::map<std::string, std::vector<std::uint64_t>> counts;
    auto state = context_.registry->lock();
    for (const auto& member : (*state)->channels.at("#r").members) counts[member.nickname].push_back(member.share_count);
    return counts;
  }
  static std::vector<std::string> frames_of(registry::testing::TestTerminal& terminal) {
    std::vector<std::string> texts;
    while (auto item = terminal.outbound.try_receive()) {
      if (auto* frames = std::get_if<registry::FramesItem>(&*item)) {
        for (const auto& frame : frames->frames) texts.push_back(testing::frame_text(frame));
      }
    }
    return texts;
  }

  registry::testing::SharedFiles files_;
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create({.share_index = files_.index});
  ChannelContext context_ = new_channel_context(2048, ProtocolLocale::En);
  ShareEventSink sink_{context_, registry_};
  std::optional<registry::testing::TestTerminal> owner_, owner_again_, solo_;
  TestMember members_[3] = {{1, "Owner", 1}, {2, "Owner", 1}, {3, "solo", 1}};
};

TEST_F(ShareEventSinkTest, NoticesGoToTheSharerAlone) {
  EXPECT_FALSE(sink_.notify_share_limit(testing::session_key(9), ShareLimitKind::PerUser, "song.mp3")) << "not online";
  EXPECT_TRUE(sink_.notify_share_limit(solo_->key, ShareLimitKind::ServerWide, "song.mp3"));
  EXPECT_TRUE(sink_.notify_share_limit(solo_->key, ShareLimitKind::PerUser, "tune.mp3"));
  EXPECT_EQ(frames_of(*solo_), (std::vector<std::string>{"404 song.mp3: server share limit reached, not added.",
                                                         "404 tune.mp3: share limit reached, not added."}));
  EXPECT_TRUE(frames_of(*owner_).empty());
}

// A user with several terminals shows its total on each; a user with one
// shows the count it was given. The nickname answered is the user's.
TEST_F(ShareEventSinkTest, EveryTerminalShowsTheUsersTotal) {
  files_.share_count(owner_->key, "Owner", 2);
  files_.share_count(owner_again_->key, "Owner", 3);
  files_.share_count(solo_->key, "solo", 1);
  EXPECT_EQ(sink_.refresh_member_share_counts(owner_again_->key, 9), "Owner");
  EXPECT_EQ(shown()["Owner"], (std::vector<std::uint64_t>{5, 5}));
  EXPECT_EQ(sink_.refresh_member_share_counts(solo_->key, 4), "solo");
  EXPECT_EQ(shown()["solo"], std::vector<std::uint64_t>{4});
  EXPECT_EQ(sink_.refresh_member_share_counts(testing::session_key(9), 4), std::nullopt) << "not online";
}

TEST_F(ShareEventSinkTest, DepartedOwners) {
  files_.share_count(owner_again_->key, "Owner", 3);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sink_.refresh_departed_owner_share_counts("\xFF"), std::nullopt);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error_id=departed-owner"), std::string::npos);
  EXPECT_EQ(sink_.refresh_departed_owner_share_counts("nobody"), std::nullopt);
  // The owner is found by its folded name; what stays is shown everywhere.
  EXPECT_EQ(sink_.refresh_departed_owner_share_counts("OWNER"), "Owner");
  EXPECT_EQ(shown()["Owner"], (std::vector<std::uint64_t>{3, 3}));
}

}  // namespace
}  // namespace brellix::channels
