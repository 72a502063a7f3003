#include "protocol/browse_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::protocol {
namespace {

Message msg(std::uint16_t type, std::string_view payload) {
  return Message{type, SharedBytes::copy_of(payload)};
}

std::string frame_payload(const SharedBytes& frame, std::uint16_t expected_type) {
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(frame[2] | (frame[3] << 8), expected_type);
  EXPECT_EQ(static_cast<std::size_t>(frame[0] | (frame[1] << 8)), frame.size() - 4);
  return std::string(frame.view().substr(4));
}

TEST(DirectBrowseTest, Parses) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    ParseStatus status;
    DirectBrowseKind kind;
    std::string user;
  };
  const std::vector<Case> cases = {
      {640, "bob", ParseStatus::Parsed, DirectBrowseKind::Request, "bob"},
      {641, "bob 16777343 6699", ParseStatus::Parsed, DirectBrowseKind::Accept, "bob"},
      {642, "bob \"not sharing\"", ParseStatus::Parsed, DirectBrowseKind::Error, "bob"},
      {640, "", ParseStatus::Malformed, {}, ""},
      {643, "bob", ParseStatus::OtherType, {}, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_direct_browse(msg(c.type, c.payload));
    ASSERT_EQ(parsed.status(), c.status) << c.payload;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->user.view(), c.user);
    EXPECT_EQ(parsed->payload.view(), c.payload);
  }
}

TEST(DirectBrowseTest, LinkForm) {
  const auto linked = parse_linked_direct_browse(msg(641, "alice bob 16777343 6699"));
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->sender.view(), "alice");
  EXPECT_EQ(linked->request.kind, DirectBrowseKind::Accept);
  EXPECT_EQ(linked->request.user.view(), "bob");
  EXPECT_EQ(linked->request.payload.view(), "bob 16777343 6699");
  for (const auto& [type, payload] : std::vector<std::pair<std::uint16_t, std::string>>{
           {642, "alice bob \"x\""}, {640, "alice"}, {640, ""}, {626, "alice bob"}}) {
    EXPECT_FALSE(parse_linked_direct_browse(msg(type, payload)).has_value()) << payload;
  }
}

TEST(UserRelayTest, DataPortErrorAndPing) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    ParseStatus status;
    std::string user;
    std::optional<std::string> rest;
  };
  const std::vector<Case> cases = {
      {626, "bob", ParseStatus::Parsed, "bob", std::nullopt},
      {626, "bob 6699 extra", ParseStatus::Parsed, "bob", "6699 extra"},
      {751, "bob", ParseStatus::Parsed, "bob", std::nullopt},
      {751, "bob 12345", ParseStatus::Parsed, "bob", "12345"},
      {752, "bob \"a b\"", ParseStatus::Parsed, "bob", "a b"},
      // A payload that ends with an opening quote has no second field to locate.
      {752, "bob \"", ParseStatus::Parsed, "bob", std::nullopt},
      {626, "", ParseStatus::Malformed, "", std::nullopt},
      {751, "", ParseStatus::Malformed, "", std::nullopt},
      {750, "bob", ParseStatus::OtherType, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Message m = msg(c.type, c.payload);
    std::optional<std::string> rest;
    std::string user;
    ParseStatus status;
    if (c.type == 626) {
      const auto parsed = parse_626(m);
      status = parsed.status();
      if (parsed) {
        user = parsed->user.to_string();
        if (parsed->rest) rest = parsed->rest->to_string();
      }
    } else {
      const auto parsed = parse_751_752(m);
      status = parsed.status();
      if (parsed) {
        EXPECT_EQ(parsed->message_type, c.type);
        user = parsed->user.to_string();
        if (parsed->rest) rest = parsed->rest->to_string();
      }
    }
    EXPECT_EQ(status, c.status) << c.type << " " << c.payload;
    EXPECT_EQ(user, c.user) << c.payload;
    EXPECT_EQ(rest, c.rest) << c.payload;
  }
}

TEST(UserRelayTest, Encoders) {
  struct Case {
    Message message;
    std::uint16_t type;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {encode_640_message("alice", false, "bob"), 640, "alice bob"},
      {encode_640_message("alice", true, "bob 1 2"), 641, "alice bob 1 2"},
      {encode_direct_browse_message(true, "bob", std::nullopt), 641, "bob"},
      {encode_direct_browse_message(false, "bob", DirectBrowseAddress{16777343, 6699}), 640,
       "bob 16777343 6699"},
      {encode_642_message("bob", "not \"here\""), 642, "bob \"not \"here\"\""},
      {encode_626_message("alice", std::nullopt), 626, "alice"},
      {encode_626_message("alice", "6699"), 626, "alice 6699"},
      {*encode_751_752_message(751, "alice", "12345"), 751, "alice 12345"},
      {*encode_751_752_message(752, "alice", std::nullopt), 752, "alice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.message_type, c.type);
    EXPECT_EQ(c.message.payload.view(), c.payload);
  }
  EXPECT_FALSE(encode_751_752_message(750, "alice", std::nullopt).has_value());
}

TEST(BanListTest, Frames) {
  const auto end = encode_ban_list_end_frame(65535);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(frame_payload(*end, 615), "");

  const auto entry = encode_ban_list_entry_frame("1.2.3.4", "admin", "spam \"bot\"",
                                                 18446744073709551615ULL, -5, 65535);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(frame_payload(*entry, 616),
            "1.2.3.4 admin \"spam \"bot\"\" 18446744073709551615 -5");

  __int128 big = static_cast<__int128>(1) << 126;
  const __int128 min128 = -big - big;
  const auto extremes = encode_ban_list_entry_frame("t", "n", "", 0, min128, 65535);
  ASSERT_TRUE(extremes.has_value());
  EXPECT_EQ(frame_payload(*extremes, 616),
            "t n \"\" 0 -170141183460469231731687303715884105728");

  const auto too_long = encode_ban_list_entry_frame("t", "n", "r", 0, 0, 9);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), FrameError::payload_too_large(11, 9));
}

}  // namespace
}  // namespace brellix::protocol
