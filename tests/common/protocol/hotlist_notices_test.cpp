#include "protocol/hotlist_notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/server_control.h"

namespace brellix::protocol {
namespace {

Message msg(std::uint16_t type, std::string_view payload) {
  return Message{type, SharedBytes::copy_of(payload)};
}

std::string frame_payload(const SharedBytes& frame, std::uint16_t expected_type) {
  EXPECT_EQ(frame[2] | (frame[3] << 8), expected_type);
  EXPECT_EQ(static_cast<std::size_t>(frame[0] | (frame[1] << 8)), frame.size() - 4);
  return std::string(frame.view().substr(4));
}

TEST(HotlistTest, ParsesRequests) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    ParseStatus status;
    HotlistRequestKind kind;
  };
  const std::vector<Case> cases = {
      {207, "alice bob", ParseStatus::Parsed, HotlistRequestKind::Add},
      {208, "alice", ParseStatus::Parsed, HotlistRequestKind::AddFromList},
      {303, " alice", ParseStatus::Parsed, HotlistRequestKind::Remove},
      {207, "", ParseStatus::Malformed, {}},
      {209, "alice", ParseStatus::OtherType, {}},
  };
  for (const auto& c : cases) {
    const Message m = msg(c.type, c.payload);
    const auto parsed = parse_hotlist_request(m);
    ASSERT_EQ(parsed.status(), c.status) << c.type << " " << c.payload;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->payload.view(), c.payload);
    EXPECT_TRUE(parsed->payload.shares_storage_with(m.payload));
  }
}

TEST(HotlistTest, Notices) {
  EXPECT_EQ(encode_209_message("alice", 0).payload.view(), "alice 0");
  EXPECT_EQ(encode_209_message("alice", 255).message_type, 209);
  EXPECT_EQ(encode_209_message("alice", 255).payload.view(), "alice 255");
  const auto frame = encode_209_frame("alice", 3, 65535);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame_payload(*frame, 209), "alice 3");
  EXPECT_EQ(encode_209_frame("alice", 3, 6).error(), FrameError::payload_too_large(7, 6));
  const Message gone = encode_210_message("alice");
  EXPECT_EQ(gone.message_type, 210);
  EXPECT_EQ(gone.payload.view(), "alice");
}

TEST(HotlistTest, PingallForms) {
  const auto ping = encode_751_pingall("alice", "srv", 42);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->message_type, 751);
  EXPECT_EQ(ping->payload.view(), "alice pingall srv 42");
  EXPECT_EQ(encode_751_pingall("alice", "", 4294967295u)->payload.view(),
            "alice pingall  4294967295");
  EXPECT_FALSE(encode_751_pingall("alice", "srv", 0).has_value());
  EXPECT_FALSE(encode_751_pingall("", "srv", 1).has_value());

  const auto link = encode_10120_pingall(-5, 1000, "alice", "hello there");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->message_type, 10120);
  EXPECT_EQ(link->payload.view(), "-5 1000 pingall alice hello there");
  EXPECT_FALSE(encode_10120_pingall(0, 1, "a", "t").has_value());
  EXPECT_FALSE(encode_10120_pingall(1, 0, "a", "t").has_value());
  EXPECT_FALSE(encode_10120_pingall(1, 1, "", "t").has_value());

  // The receiving server reads the pingall form back with the link-ping parser.
  const auto read = parse_10120(*encode_10120_pingall(7, 1000, "alice", "srv"));
  ASSERT_TRUE(read.is_parsed());
  EXPECT_EQ(read->ping_number, 7);
  EXPECT_EQ(read->send_time, 1000u);
  ASSERT_TRUE(read->pingall.has_value());
  EXPECT_EQ(read->pingall->first.view(), "alice");
  EXPECT_EQ(read->pingall->second.view(), "srv");
}

TEST(HotlistTest, VersionNotice) {
  const auto frames = encode_version_notice_frames("brellix 1.0", 65535);
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(frame_payload((*frames)[0], 404), "--");
  EXPECT_EQ(frame_payload((*frames)[1], 404), "brellix 1.0");
  EXPECT_EQ(frame_payload((*frames)[2], 404), "--");

  const auto too_long = encode_version_notice_frames("12345", 4);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), FrameError::payload_too_large(5, 4));
  EXPECT_EQ(encode_version_notice_frames("x", 1).error(), FrameError::payload_too_large(2, 1));
}

}  // namespace
}  // namespace brellix::protocol
