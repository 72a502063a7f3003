#include "features/moderation/cloak.h"

#include <gtest/gtest.h>

#include <thread>

#include "encoding/cp932.h"
#include "features/command/notice_frames.h"
#include "protocol/text_payload.h"
#include "server/features/command/commands_fixture.h"
#include "testkit/command_runtime_fixture.h"
#include "texts/protocol_text.h"

// The notice a cloaked or uncloaked user's terminals get, per encoding.
namespace brellix::features {
namespace {

using testing::EffectsTest;
using testing::ReceivedFrame;

class CloakNotice : public EffectsTest {};

TEST_F(CloakNotice, FramesPerEncoding) {
  auto runtime = delivered(builder());
  EXPECT_EQ(testing::split_runtime_frames(build_cloak_notice_frames(runtime, protocol::Encoding::Utf8, true)),
            (std::vector<ReceivedFrame>{{404, "You are now cloaked."}}));
  runtime.locale = settings::ProtocolLocale::JaJp;
  auto utf8 = testing::split_runtime_frames(build_cloak_notice_frames(runtime, protocol::Encoding::Utf8, false));
  auto cp932 = testing::split_runtime_frames(build_cloak_notice_frames(runtime, protocol::Encoding::Cp932, false));
  ASSERT_EQ(utf8.size(), 1u);
  ASSERT_EQ(cp932.size(), 1u);
  EXPECT_NE(utf8[0].payload, cp932[0].payload);
  EXPECT_EQ(*protocol::decode_text(cp932[0].payload, protocol::Encoding::Cp932), utf8[0].payload);
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class CloakCommandTest : public testing::CommandsTest {
 protected:
  Sent cloak(const testing::TestTerminal& who, std::string_view argument,
             std::optional<session_command::ReplyRoute> route = std::nullopt) {
    auto command = command_of(SessionCommandKind::ClientMessage, who.key, 652, argument);
    command.reply_route = std::move(route);
    return execute(std::move(command));
  }
  bool cloaked(const testing::TestTerminal& who) {
    auto snapshot = registry_->snapshot_session(who.key);
    return snapshot && *snapshot && (*snapshot)->identity().cloaked;
  }
};

TEST_F(CloakCommandTest, ExplicitRequestsAndToggles) {
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(cloak(mod, "0").frames, (Frames{{404, "Not cloaked"}}));
  EXPECT_FALSE(cloaked(mod));

  // "10" is not "1": it toggles.
  EXPECT_EQ(cloak(mod, "10").frames, Frames{});
  EXPECT_TRUE(cloaked(mod));
  // The operators' CLOAK notice (the sender is one), then its own notice.
  EXPECT_EQ(testing::drain(mod).frames, (Frames{{404, "mod has cloaked"}, {404, "You are now cloaked."}}));

  EXPECT_EQ(cloak(mod, "1").frames, (Frames{{404, "Already cloaked"}}));
  EXPECT_EQ(cloak(mod, "").frames, Frames{});
  EXPECT_FALSE(cloaked(mod));
}

// The reply is in the sender's encoding: CP932 for a CP932 session, whether
// it goes out as an error or through the command's route.
TEST_F(CloakCommandTest, RepliesAreInTheSendersEncoding) {
  auto mod = log_in("mod", registry::kLevelModerator);
  texts::PackEntries pack;
  const std::string text = "\xE3\x82\xAF\xE3\x83\xAD\xE3\x83\xBC\xE3\x82\xAF\xE7\x84\xA1\xE3\x81\x97";
  pack[{"Main", "ERRUNCLOAK"}] = text;
  texts::build_override_table(pack);
  auto plain = cloak(mod, "0");
  auto routed = cloak(mod, "0", session_command::ReplyRoute{protocol::SharedBytes::copy_of("#room")});
  texts::install_override_table(nullptr);
  const auto expected = encoding::encode_cp932(text);
  ASSERT_TRUE(expected);
  EXPECT_EQ(plain.frames, (Frames{{404, *expected}}));
  EXPECT_EQ(routed.frames, (Frames{{403, "#room Server " + *expected}}));
}

TEST_F(CloakCommandTest, UsersAreRefusedByRouteAndQuietRule) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  EXPECT_EQ(cloak(alice, "").frames, (Frames{{404, "[alias] cloak failed: permission denied"}}));
  EXPECT_EQ(cloak(quiet, "").frames, Frames{});
  EXPECT_EQ(cloak(quiet, "", session_command::ReplyRoute{protocol::SharedBytes::copy_of("#room")}).frames,
            (Frames{{403, "#room Server [alias] cloak failed: permission denied"}}));
  EXPECT_FALSE(cloaked(alice));

  // An ending session (its terminal withdrawn) is stale: its cloak stays as
  // it was and no linked server hears of it.
  install_relay();
  const auto gone = gone_key();
  auto stale = execute(command_of(SessionCommandKind::ClientMessage, gone, 652, "1"));
  EXPECT_EQ(stale.outcome, CommandOutcome::Done);
  EXPECT_EQ(stale.frames, Frames{});
  auto snapshot = registry_->snapshot_session(gone);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_FALSE((*snapshot)->identity().cloaked);
  EXPECT_TRUE(relay_->seen().empty());
}

// Commands of one session run at once on several threads: each toggle sees
// the state the one before it left, so the toggles alternate.
TEST_F(CloakCommandTest, ConcurrentTogglesOfOneSessionAlternate) {
  auto mod = log_in("mod", registry::kLevelModerator, 0x8000);  // CLOAK notices off
  auto executor = network();
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto sent = execute(*executor, command_of(SessionCommandKind::ClientMessage, mod.key, 652, ""));
        EXPECT_EQ(sent.frames, Frames{});
        auto other = execute(*executor, command_of(SessionCommandKind::RefusedPayload, mod.key, 205));
        EXPECT_EQ(other.frames, (Frames{{404, "Invalid arguments"}}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(cloaked(mod));
  int on = 0;
  int off = 0;
  for (const auto& frame : testing::drain(mod).frames) {
    on += frame.payload == "You are now cloaked." ? 1 : 0;
    off += frame.payload == "You are no longer cloaked." ? 1 : 0;
  }
  EXPECT_EQ(on, kThreads * kEach / 2);
  EXPECT_EQ(off, kThreads * kEach / 2);
}

}  // namespace
}  // namespace brellix::features
