// Server-text frames, the reply rule, channel text lines, reply lines and the
// actor re-checks.
#include "features/command/notice_frames.h"

#include <gtest/gtest.h>

#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::EffectsTest;
using testing::ReceivedFrame;
using testing::split_runtime_frames;

// U+00E9 has no CP932 form.
constexpr std::string_view kNotCp932 = "caf\xC3\xA9";

class NoticeFrames : public EffectsTest {};

TEST_F(NoticeFrames, ServerTextFrameShapes) {
  auto runtime = delivered(builder());
  auto service = build_server_text_frame(runtime, ServiceNick::MsgServ, "hi", protocol::Encoding::Cp932);
  ASSERT_TRUE(service);
  EXPECT_EQ(split_runtime_frames({*service}), (std::vector<ReceivedFrame>{{205, "MsgServ hi"}}));
  EXPECT_EQ(service->size(), 4u + 10u);

  ServerTextSource channel = ChannelSource{std::string(kNotCp932)};
  EXPECT_FALSE(build_server_text_frame(runtime, channel, "text", protocol::Encoding::Cp932));
  auto raw = build_server_text_frame(runtime, channel, "text", protocol::Encoding::Utf8);
  ASSERT_TRUE(raw);
  const std::string shown = std::string(kNotCp932) + " Server text";
  EXPECT_EQ(split_runtime_frames({*raw}), (std::vector<ReceivedFrame>{{403, shown}}));
}

TEST_F(NoticeFrames, ReplyRule) {
  auto runtime = delivered(builder().max_payload(20));
  struct Case {
    bool error_excluded;
    std::optional<ServerTextSource> source;
    std::string_view text;
    std::vector<ReceivedFrame> expected;
  };
  const Case cases[] = {
      {false, std::nullopt, "denied", {{404, "denied"}}},
      {true, std::nullopt, "denied", {}},
      {true, ServerTextSource{ServiceNick::OperServ}, "denied", {{205, "OperServ denied"}}},
      {false, std::nullopt, "a text longer than twenty bytes", {}},
      {false, ServerTextSource{ServiceNick::NickServ}, "longer than the limit", {}},
  };
  for (const auto& c : cases) {
    auto frames = build_server_text_frames(runtime, c.error_excluded, c.source, c.text, protocol::Encoding::Cp932);
    EXPECT_EQ(split_runtime_frames(frames), c.expected) << c.text;
    EXPECT_LE(frames.size(), 1u);
  }
}

TEST_F(NoticeFrames, ReplyToActorFollowsTheActorsErrorMode) {
  auto runtime = delivered(builder());
  auto quiet = log_in("quiet", 2, registry::kModeError);
  auto plain = log_in("plain", 2);

  auto to_quiet = build_target_text_frames(runtime, CommandActor::local(quiet.key), "no", std::nullopt, protocol::Encoding::Cp932);
  EXPECT_EQ(to_quiet.code, OutcomeCode::Refused);
  EXPECT_TRUE(to_quiet.replies.empty());
  auto to_plain = build_target_text_frames(runtime, CommandActor::local(plain.key), "no", std::nullopt, protocol::Encoding::Cp932);
  EXPECT_EQ(split_runtime_frames(to_plain.replies), (std::vector<ReceivedFrame>{{404, "no"}}));
  // Not a local session: never suppressed.
  auto to_console = build_target_text_frames(runtime, CommandActor::remote(), "no", std::nullopt, protocol::Encoding::Cp932);
  EXPECT_EQ(to_console.replies.size(), 1u);
  auto without_text = build_target_text_frames(runtime, CommandActor::remote(), std::nullopt, std::nullopt, protocol::Encoding::Cp932);
  EXPECT_EQ(without_text.code, OutcomeCode::Refused);
  EXPECT_TRUE(without_text.replies.empty());
}

TEST_F(NoticeFrames, ChannelLinesSkipWhatCannotBeEncoded) {
  auto runtime = delivered(builder());
  ::testing::internal::CaptureStderr();
  auto frames = build_channel_text_frames(runtime, "#room", {"first", std::string(kNotCp932), "third"}, protocol::Encoding::Cp932);
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(split_runtime_frames(frames),
            (std::vector<ReceivedFrame>{{403, "#room Server first"}, {403, "#room Server third"}}));
  EXPECT_EQ(lines, "BRELLIX_CHANNEL_TEXT_DEGRADED error_id=line-encoding\n");
}

TEST_F(NoticeFrames, ReplyLines) {
  auto without_queue = delivered(builder());
  send_reply_line(without_queue, "dropped");  // nothing to observe, nothing fails

  auto [sender, receiver] = runtime::make_unbounded_queue<std::string>();
  auto runtime = delivered(builder());
  runtime.reply_lines.emplace(sender);
  send_reply_line(runtime, "alice");
  send_reply_line(runtime, "");
  auto first = receiver.try_receive();
  auto second = receiver.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "alice");
  EXPECT_EQ(*second, "");
  receiver.close();
  send_reply_line(runtime, "after close");
  EXPECT_FALSE(receiver.try_receive());
}

TEST_F(NoticeFrames, ActorRechecks) {
  auto runtime = delivered(builder());
  auto mod = log_in("Mod1", 2);
  auto actor = CommandActor::local(mod.key);
  EXPECT_TRUE(target_session_matches(runtime, actor, "Mod1", 2));
  EXPECT_FALSE(target_session_matches(runtime, actor, "mod1", 2));
  EXPECT_FALSE(target_session_matches(runtime, actor, "Mod1", 3));
  EXPECT_TRUE(target_identity_matches(runtime, actor, "Mod1", 2, std::nullopt));

  // The console: level 5 and its name in any letter case.
  EXPECT_TRUE(target_identity_matches(runtime, CommandActor::remote(), "CONSOLE-AB12CD34", 5, std::nullopt));
  EXPECT_FALSE(target_identity_matches(runtime, CommandActor::remote(), "Console-ab12cd34", 4, std::nullopt));
  EXPECT_FALSE(target_identity_matches(runtime, CommandActor::remote(), "someone", 5, std::nullopt));
  EXPECT_TRUE(target_session_matches(runtime, CommandActor::remote(), "anyone", 0));

  // A user of a linked server must still belong to the same link and level.
  registry::RemoteUserRecord remote;
  remote.nick = "Far";
  remote.level = 3;
  remote.link_generation = 7;
  remote.route_id = 2;
  ASSERT_TRUE(remote_users_->register_remote_user(remote));
  EXPECT_TRUE(target_identity_matches(runtime, CommandActor::remote(), "Far", 3, registry::OwningLink{7, 2}));
  EXPECT_FALSE(target_identity_matches(runtime, CommandActor::remote(), "Far", 3, registry::OwningLink{8, 2}));
  EXPECT_FALSE(target_identity_matches(runtime, CommandActor::remote(), "Far", 2, registry::OwningLink{7, 2}));
  EXPECT_FALSE(target_identity_matches(runtime, CommandActor::remote(), "Mod1", 2, registry::OwningLink{7, 2}));

  // Logged out meanwhile: both re-checks fail.
  ASSERT_TRUE(registry_->withdraw_terminal(mod.key));
  EXPECT_FALSE(target_session_matches(runtime, actor, "Mod1", 2));
  EXPECT_FALSE(target_identity_matches(runtime, actor, "Mod1", 2, std::nullopt));
}

}  // namespace
}  // namespace brellix::features
