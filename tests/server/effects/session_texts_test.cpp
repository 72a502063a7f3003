// Session texts: login lines and records, the ghost reclaim line, the
// user-mode listing, transfer counts, the redirect frame and small tests.
#include "effects/session_texts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "effects_fixture.h"

namespace brellix::effects {
namespace {

using namespace std::chrono_literals;
using protocol::SharedBytes;

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    EXPECT_EQ(pipe(fds_), 0);
    dup2(fds_[1], STDERR_FILENO);
  }
  std::string finish() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[1]);
    std::string out;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(fds_[0]);
    return out;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

TEST(SessionTexts, LoginEndpointLine) {
  const auto address = registry::PeerAddress::v4(192, 0, 2, 1);
  EXPECT_EQ(format_login_endpoint_event("nick2", address, 50000, 8888, "client 1.0", 0, 6699, std::nullopt),
            "BRELLIX_LOGIN_ENDPOINT user=nick2 ip=192.0.2.1 peer_port=50000 local_port=8888 client=client 1.0 "
            "link_speed=0 data_port=6699");
  EXPECT_TRUE(format_login_endpoint_event("n", address, 1, 2, "c", 3, 4, "ok").ends_with("data_port=4 result=ok"));
}

TEST(SessionTexts, LoginAbortLineAndLossyNick) {
  auto address = registry::PeerAddress::parse("2001:db8::1");
  ASSERT_TRUE(address);
  auto attempt = new_login_attempt(false, "bad\x81", "client", std::nullopt, *address);
  EXPECT_EQ(attempt.started, 1);
  EXPECT_EQ(attempt.reason, 255);
  EXPECT_EQ(attempt.user, "bad\xEF\xBF\xBD");
  EXPECT_EQ(format_login_endpoint(attempt), "user=bad\xEF\xBF\xBD ip=2001:db8::1");

  StderrCapture capture;
  log_login_abort(attempt, LoginAbortReason::ConnectionLimit, "limits", "3 connections");
  EXPECT_EQ(capture.finish(),
            "BRELLIX_LOGIN_ABORTED user=bad\xEF\xBF\xBD ip=2001:db8::1 stage=limits reason=connection_limit "
            "cause=3 connections\n");
  EXPECT_EQ(attempt.reason, 9);
}

TEST(SessionTexts, GhostReclaimLine) {
  struct Case {
    std::uint8_t tag;
    std::chrono::nanoseconds duration;
    std::optional<std::string_view> line;
  };
  const Case cases[] = {
      {0, 1500ms, "BRELLIX_GHOST_RECLAIM_DECLINED E pong_ms=1500 P"},
      {1, 2s + 999999ns, "BRELLIX_GHOST_RECLAIM_NO_PONG E waited_ms=2000 reason=timeout P"},
      {2, 7s, "BRELLIX_GHOST_RECLAIM_NO_PONG E waited_ms=0 reason=full P"},
      {3, 10ms, "BRELLIX_GHOST_RECLAIM_OLD_ENDED E waited_ms=10 P"},
      {4, 0ms, "BRELLIX_GHOST_RECLAIM_NEW_CLOSED E waited_ms=0 P"},
      {5, 1s, std::nullopt},
      {6, 1s, "BRELLIX_GHOST_RECLAIM_DECLINED E reason=never_answered_ping P"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ghost_reclaim_line({c.tag, c.duration}, "E", "P"), c.line) << int(c.tag);
  }
}

TEST(SessionTexts, UserModeListing) {
  EXPECT_EQ(user_mode_text(0x4, false), "+ERROR -ANNOUNCE");
  const auto staff = user_mode_text(0, true);
  EXPECT_TRUE(staff.starts_with("+ERROR +ANNOUNCE +MBAN +MBANCONN"));
  EXPECT_TRUE(staff.ends_with("+PING +LEECH +SAMENIC"));
  EXPECT_EQ(std::count(staff.begin(), staff.end(), ' '), 26);
  EXPECT_NE(user_mode_text(0x100000, true).find("-CHANNEL +REGISTER"), std::string::npos);
}

TEST(SessionTexts, TransferCounts) {
  auto change = [](std::uint16_t type, std::string_view payload) {
    return transfer_count_change({type, SharedBytes::copy_of(payload)});
  };
  EXPECT_EQ(change(218, ""), (TransferCountChange{TransferCountKind::DownloadStarted, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(change(221, "x"), (TransferCountChange{TransferCountKind::UploadFinished, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(change(8112, "3 1 5"), std::nullopt);
  EXPECT_EQ(change(8112, "3  -2 5 -1"), (TransferCountChange{TransferCountKind::CountsSet, 3, 0, 5, std::nullopt}));
  EXPECT_EQ(change(8112, "x 4 y 7"), (TransferCountChange{TransferCountKind::CountsSet, 0, 4, std::nullopt, 7}));
  EXPECT_EQ(change(205, "a b c d"), std::nullopt);
}

TEST(SessionTexts, RedirectFrameGoesFirst) {
  auto out = prepend_redirect_frame("rest", RedirectTarget{"hub.example", 8888}, false, 8192);
  std::string_view cursor = out;
  auto frame = protocol::split_frame(cursor);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message_type, 821);
  EXPECT_EQ(frame->payload, "hub.example 8888");
  EXPECT_EQ(cursor, "rest");
  EXPECT_EQ(prepend_redirect_frame("rest", std::nullopt, false, 8192), "rest");
  EXPECT_EQ(prepend_redirect_frame("rest", RedirectTarget{"\xF0\x9F\x98\x80", 1}, false, 8192), "rest");
  EXPECT_EQ(prepend_redirect_frame("rest", RedirectTarget{"hub.example", 8888}, false, 4), "rest");
}

TEST(SessionTexts, SmallTests) {
  NameLevelGate gate{3, {"Bob", "\xC3\x84rger"}};
  EXPECT_TRUE(passes_name_level_gate(gate, 1, "BOB"));
  EXPECT_TRUE(passes_name_level_gate(gate, 0, "\xC3\xA4rger"));
  EXPECT_FALSE(passes_name_level_gate(gate, 1, "carol"));
  EXPECT_TRUE(passes_name_level_gate(gate, 3, "admin"));
  EXPECT_FALSE(passes_name_level_gate(gate, 2, "mod"));
  EXPECT_FALSE(passes_name_level_gate(NameLevelGate{4, {}}, 3, "admin"));

  EXPECT_TRUE(has_server_prefix("Server:x"));
  EXPECT_TRUE(has_server_prefix("server:"));
  EXPECT_FALSE(has_server_prefix("server"));
  EXPECT_FALSE(has_server_prefix("server:\x80"));
  EXPECT_FALSE(has_server_prefix("servers:"));
  EXPECT_EQ(text_or_one(std::nullopt), "1");
  EXPECT_EQ(text_or_one(std::string("x")), "x");

  EXPECT_EQ(millis_nonzero(std::chrono::milliseconds(std::int64_t{1} << 32)), 1u);
  EXPECT_EQ(millis_nonzero(0ns), 1u);
  EXPECT_EQ(millis_nonzero(std::chrono::milliseconds((std::int64_t{1} << 32) + 5)), 5u);
  EXPECT_NE(now_millis_nonzero(), 0u);
}

class SessionUserIp : public testing::EffectsTest {};

TEST_F(SessionUserIp, NameAndAddressOrDashes) {
  auto alice = log_in("alice", 1);
  auto runtime = builder().build();
  EXPECT_EQ(session_user_ip_text(runtime, alice.key), "user=alice ip=192.0.2.1");
  registry::SessionKey gone;
  gone.session_id = registry::SessionId::random();
  EXPECT_EQ(session_user_ip_text(runtime, gone), "user=- ip=-");
}

class GhostAndPing : public testing::EffectsTest {};

TEST_F(GhostAndPing, GhostListRowFromASenderOrAsAnError) {
  auto runtime = builder().build();
  EXPECT_EQ(testing::split_frames(ghost_list_row_frames(runtime, "bob", "srv", ServiceNick::NickServ, false)),
            (std::vector<testing::ReceivedFrame>{{205, "NickServ Username: bob  Server: srv"}}));
  EXPECT_EQ(testing::split_frames(ghost_list_row_frames(runtime, "bob", "srv", std::nullopt, false)),
            (std::vector<testing::ReceivedFrame>{{404, "bob srv"}}));
  EXPECT_TRUE(ghost_list_row_frames(runtime, "\xF0\x9F\x98\x80", "srv", std::nullopt, false).empty());
  EXPECT_EQ(ghost_list_row_frames(runtime, "\xF0\x9F\x98\x80", "srv", std::nullopt, true).size(), 1u);
}

TEST_F(GhostAndPing, PingSweepReachesLocalTerminalsOnly) {
  auto bob = log_in("Bob", 1);
  auto runtime = builder().build();
  auto sweep = ping_sweep_frame(runtime, "bob", "Console", "x", 3);
  ASSERT_TRUE(sweep);
  EXPECT_EQ(sweep->route.nick, "Bob");
  EXPECT_EQ(testing::split_frames({sweep->frame}),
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
}  // namespace brellix::effects
