// Session texts: the ghost reclaim line, the never-zero millisecond clock,
// the session's user and address text, ghost list rows and ping sweeps.
#include "features/command/session_texts.h"

#include <gtest/gtest.h>

#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using namespace std::chrono_literals;

TEST(SessionTexts, GhostReclaimLine) {
  struct Case {
    ProbeTag tag;
    std::chrono::nanoseconds duration;
    std::optional<std::string_view> line;
  };
  const Case cases[] = {
      {ProbeTag::Answered, 1500ms, "BRELLIX_GHOST_RECLAIM_DECLINED E pong_ms=1500 P"},
      {ProbeTag::TimedOut, 2s + 999999ns, "BRELLIX_GHOST_RECLAIM_NO_PONG E waited_ms=2000 reason=timeout P"},
      {ProbeTag::QueueFull, 7s, "BRELLIX_GHOST_RECLAIM_NO_PONG E waited_ms=0 reason=full P"},
      {ProbeTag::OldEnded, 10ms, "BRELLIX_GHOST_RECLAIM_OLD_ENDED E waited_ms=10 P"},
      {ProbeTag::NewClosed, 0ms, "BRELLIX_GHOST_RECLAIM_NEW_CLOSED E waited_ms=0 P"},
      {ProbeTag::EncodeFailed, 1s, std::nullopt},
      {ProbeTag::NeverAnswered, 1s, "BRELLIX_GHOST_RECLAIM_DECLINED E reason=never_answered_ping P"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ghost_reclaim_line({c.tag, c.duration}, "E", "P"), c.line) << static_cast<int>(c.tag);
  }
}

TEST(SessionTexts, NeverZeroMilliseconds) {
  EXPECT_EQ(millis_nonzero(std::chrono::milliseconds(std::int64_t{1} << 32)), 1u);
  EXPECT_EQ(millis_nonzero(0ns), 1u);
  EXPECT_EQ(millis_nonzero(std::chrono::milliseconds((std::int64_t{1} << 32) + 5)), 5u);
  EXPECT_NE(now_millis_nonzero(), 0u);
}

class SessionUserIp : public testing::EffectsTest {};

TEST_F(SessionUserIp, NameAndAddressOrDashes) {
  auto alice = log_in("alice", 1);
  auto runtime = delivered(builder());
  EXPECT_EQ(session_user_ip_text(runtime, alice.key), "user=alice ip=192.0.2.1");
  registry::SessionKey gone;
  gone.session_id = registry::SessionId::random();
  EXPECT_EQ(session_user_ip_text(runtime, gone), "user=- ip=-");
}

class GhostAndPing : public testing::EffectsTest {};

TEST_F(GhostAndPing, GhostListRowFromASenderOrAsAnError) {
  auto runtime = delivered(builder());
  EXPECT_EQ(testing::split_runtime_frames(ghost_list_row_frames(runtime, "bob", "srv", ServiceNick::NickServ, protocol::Encoding::Cp932)),
            (std::vector<testing::ReceivedFrame>{{205, "NickServ Username: bob  Server: srv"}}));
  EXPECT_EQ(testing::split_runtime_frames(ghost_list_row_frames(runtime, "bob", "srv", std::nullopt, protocol::Encoding::Cp932)),
            (std::vector<testing::ReceivedFrame>{{404, "bob srv"}}));
  EXPECT_TRUE(ghost_list_row_frames(runtime, "\xF0\x9F\x98\x80", "srv", std::nullopt, protocol::Encoding::Cp932).empty());
  EXPECT_EQ(ghost_list_row_frames(runtime, "\xF0\x9F\x98\x80", "srv", std::nullopt, protocol::Encoding::Utf8).size(), 1u);
}

TEST_F(GhostAndPing, PingSweepReachesLocalTerminalsOnly) {
  auto bob = log_in("Bob", 1);
  auto runtime = delivered(builder());
  auto sweep = ping_sweep_frame(runtime, "bob", "Console", "x", 3);
  ASSERT_TRUE(sweep);
  EXPECT_EQ(sweep->route.nick, "Bob");
  EXPECT_EQ(testing::split_runtime_frames({sweep->frame}),
            (std::vector<testing::ReceivedFrame>{{751, "Console pingall x 3"}}));
  EXPECT_FALSE(ping_sweep_frame(runtime, "bob", "", "x", 3));
  EXPECT_FALSE(ping_sweep_frame(runtime, "bob", "Console", "x", 0));
  EXPECT_FALSE(ping_sweep_frame(runtime, "nobody", "Console", "x", 1));
  registry::RemoteUserRecord remote;
  remote.nick = "far";
  remote.link_generation = 5;
  remote.route_id = 1;
  ASSERT_TRUE(remote_users_->register_remote_user(remote));
  EXPECT_FALSE(ping_sweep_frame(runtime, "far", "Console", "x", 1));
}

}  // namespace
}  // namespace brellix::features
