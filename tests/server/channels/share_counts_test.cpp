#include "channels/share_counts.h"

#include <gtest/gtest.h>

#include <map>

#include "channel_fixture.h"
#include "channels/channel_join.h"
#include "channels/channel_views.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

class FakeSessions final : public ShareSessionDirectory {
 public:
  std::optional<protocol::Encoding> encoding_of_session(const SessionKey& session) override {
    return online.contains(session) ? std::optional<protocol::Encoding>(protocol::Encoding::Cp932) : std::nullopt;
  }
  bool push_frame_to_session(const SessionKey&, protocol::SharedBytes frame) override {
    pushed.push_back(testing::frame_text(frame));
    return true;
  }
  std::vector<SessionKey> list_user_session_keys(const SessionKey& session) override {
    return terminals.empty() ? std::vector<SessionKey>{session} : terminals;
  }
  std::optional<std::uint64_t> shown_share_count_of_session(const SessionKey&) override { return shown; }
  std::optional<std::uint64_t> share_count_of_session(const SessionKey& session) override {
    if (const auto it = online.find(session); it != online.end()) return it->second;
    return std::nullopt;
  }
  std::expected<std::optional<SessionKey>, ChannelMembershipError> session_by_name(std::string_view key) override {
    if (key == "owner") return std::optional<SessionKey>(testing::session_key(1));
    return std::optional<SessionKey>{};
  }
  void refresh_user_on_peers(const SessionKey&) override { ++peer_refreshes; }

  std::map<SessionKey, std::uint64_t> online;
  std::vector<SessionKey> terminals;
  std::optional<std::uint64_t> shown;
  std::vector<std::string> pushed;
  int peer_refreshes = 0;
};

TEST(ShareEventSinkTest, NoticesAndShownCounts) {
  auto context = new_channel_context(2048, ProtocolLocale::En);
  auto sessions = std::make_shared<FakeSessions>();
  ShareEventSink sink(context, sessions);
  TestMember a(1, "owner", 1), a2(2, "Owner", 1);
  ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
  for (auto* m : {&a, &a2}) {
    ASSERT_TRUE(register_channel_session(context, m->member.session_key));
    ASSERT_TRUE(join_channel(context, {}, policy, JoinRequest{"#r", &m->member, false, "", true, false}));
  }

  EXPECT_FALSE(sink.notify_share_limit(a.member.session_key, ShareLimitKind::PerUser, "song.mp3"));
  EXPECT_TRUE(sessions->pushed.empty());  // not online: nothing
  sessions->online[a.member.session_key] = 40;
  EXPECT_TRUE(sink.notify_share_limit(a.member.session_key, ShareLimitKind::ServerWide, "song.mp3"));
  EXPECT_EQ(sessions->pushed, std::vector<std::string>{"404 song.mp3: server share limit reached, not added."});

  sessions->terminals = {a.member.session_key, a2.member.session_key};
  sessions->shown = 77;
  sink.refresh_member_share_counts(a.member.session_key, 5);
  auto state = context.registry->lock();
  for (const auto& member : (*state)->channels.at("#r").members) EXPECT_EQ(member.share_count, 77u);
  EXPECT_EQ(sessions->peer_refreshes, 1);
}

TEST(ShareEventSinkTest, DepartedOwners) {
  auto context = new_channel_context(2048, ProtocolLocale::En);
  auto sessions = std::make_shared<FakeSessions>();
  ShareEventSink sink(context, sessions);
  ::testing::internal::CaptureStderr();
  sink.refresh_departed_owner_share_counts("\xFF");
  sink.refresh_departed_owner_share_counts("OWNER");  // online, but no recorded count
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("error_id=departed-owner"), std::string::npos);
  EXPECT_NE(lines.find("error_id=departed-count"), std::string::npos);
  sessions->online[testing::session_key(1)] = 3;
  sink.refresh_departed_owner_share_counts("Owner");
  EXPECT_EQ(sessions->peer_refreshes, 1);
  sink.refresh_departed_owner_share_counts("nobody");
  EXPECT_EQ(sessions->peer_refreshes, 1);
}

}  // namespace
}  // namespace brellix::channels
