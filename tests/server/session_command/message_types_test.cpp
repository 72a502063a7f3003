#include "session_command/message_types.h"

#include <gtest/gtest.h>

#include <set>

#include "session_command/command_kind.h"

namespace brellix::session_command {
namespace {

// Every type from 0 to 65535 against the one set each class names.
TEST(MessageTypeClasses, ExactlyTheListedTypes) {
  const std::set<int> share = {100, 102, 110, 200, 211, 870, 10300};
  const std::set<int> share_list = {100, 102, 110, 870, 10300};
  const std::set<int> ignored = {14, 15, 300, 431, 624, 702, 920, 931, 932, 19999};
  for (int t = 0; t <= 65535; ++t) {
    auto type = static_cast<std::uint16_t>(t);
    ASSERT_EQ(is_share_session_type(type), share.contains(t)) << t;
    ASSERT_EQ(is_share_list_frame(type), share_list.contains(t)) << t;
    ASSERT_EQ(is_ignored_client_type(type), ignored.contains(t)) << t;
    ASSERT_EQ(is_capability_range_type(type), t >= 9200 && t <= 9389) << t;
  }
  EXPECT_FALSE(is_share_list_frame(std::nullopt));
}

TEST(NoteUnknownFrameType, TrueOnlyTheFirstTime) {
  UnknownTypeSet seen;
  EXPECT_TRUE(note_unknown_frame_type(seen, 65535));
  EXPECT_FALSE(note_unknown_frame_type(seen, 65535));
  EXPECT_TRUE(note_unknown_frame_type(seen, 0));
  EXPECT_TRUE(note_unknown_frame_type(seen, 9999));
}

TEST(SessionCommandKind, NamesAndTags) {
  EXPECT_EQ(kind_name(SessionCommandKind::ClientMessage), "ClientMessage");
  EXPECT_EQ(kind_name(SessionCommandKind::RefusedPayload), "RefusedPayload");
  EXPECT_EQ(kind_name(SessionCommandKind::RegisteredLogin), "RegisteredLogin");
  EXPECT_EQ(kind_name(SessionCommandKind::ChannelMembershipQuery), "ChannelMembershipQuery");
  EXPECT_EQ(kind_name(static_cast<SessionCommandKind>(kLastSessionCommandKind + 1)), "Unknown");
  std::set<std::string_view> names;
  for (std::uint64_t tag = 0; tag <= kLastSessionCommandKind; ++tag) {
    names.insert(kind_name(static_cast<SessionCommandKind>(tag)));
  }
  EXPECT_EQ(names.size(), std::size_t{kLastSessionCommandKind} + 1);
}

}  // namespace
}  // namespace brellix::session_command
