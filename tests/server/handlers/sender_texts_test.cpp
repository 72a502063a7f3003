#include "handlers/sender_texts.h"

#include <gtest/gtest.h>

#include "handlers_fixture.h"

namespace brellix::handlers {
namespace {

using testing::Frame;
using testing::split_frames;

std::vector<Frame> frames_of(const std::optional<protocol::SharedBytes>& frame) {
  if (!frame) return {};
  return split_frames(registry::EncodedFrames{*frame});
}

TEST(SenderTexts, LineEndsBecomeCrLfAndNothingElseChanges) {
  EXPECT_EQ(normalise_line_ends("a\rb\r\nc\nd\r"), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(normalise_line_ends("\r\r\n\n"), "\r\n\r\n\r\n");
  auto text = encode_sender_text("Server", "one\rtwo\r\nthree\nfour", true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Server one\r\ntwo\r\nthree\r\nfour");
}

TEST(SenderTexts, EncodingFollowsTheRecipient) {
  auto cp932 = encode_sender_text("Server", "\xE3\x81\x82", false);  // HIRAGANA A
  ASSERT_TRUE(cp932);
  EXPECT_EQ(*cp932, "Server \x82\xA0");
  auto refused = encode_sender_text("Server", "\xF0\x9F\x98\x80", false);  // emoji: no CP932 form
  ASSERT_FALSE(refused);
  auto raw = encode_sender_text("Server", "\xF0\x9F\x98\x80", true);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "Server \xF0\x9F\x98\x80");
}

TEST(SenderTexts, BlankTextIsSentOnlyByTheSuppressibleForm) {
  struct Case {
    bool enabled;
    std::string_view text;
    bool suppressed;
    bool plain_sends;
    bool suppressible_sends;
  };
  constexpr Case kCases[] = {
      {true, "hello", false, true, true},  {true, "  \t ", false, false, true}, {true, "", false, false, false},
      {false, "hello", false, false, false}, {true, "hello", true, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto plain = build_sender_text_frame(c.enabled, "Login", c.text, false, 8192);
    auto suppressible = build_sender_text_frame_unless_suppressed(c.enabled, "Login", c.text, c.suppressed, false, 8192);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(suppressible);
    EXPECT_EQ(plain->has_value(), c.plain_sends);
    EXPECT_EQ(suppressible->has_value(), c.suppressible_sends);
    if (suppressible->has_value()) {
      EXPECT_EQ(frames_of(*suppressible), (std::vector<Frame>{{205, "Login " + std::string(c.text)}}));
    }
  }
}

TEST(SenderTexts, FailuresAreReported) {
  auto unencodable = build_sender_text_frame(true, "Login", "\xF0\x9F\x98\x80", false, 8192);
  ASSERT_FALSE(unencodable);
  EXPECT_EQ(unencodable.error().kind, effects::IdentityFrameErrorKind::TextEncoding);
  auto too_large = build_sender_text_frame(true, "Login", std::string(20, 'x'), false, 10);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, effects::IdentityFrameErrorKind::Frame);
}

}  // namespace
}  // namespace brellix::handlers
