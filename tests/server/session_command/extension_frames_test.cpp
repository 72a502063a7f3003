#include "session_command/extension_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::session_command {
namespace {

std::string frame_type(const protocol::Message& message) { return std::to_string(message.message_type); }

TEST(AuthorizationCookie, ComesWith9204AndCarries9400AndTheFingerprintCell) {
  auto cell = std::make_shared<FingerprintCell>();
  struct Case {
    std::vector<std::uint16_t> accepted;
    bool present;
    std::uint32_t value;
  };
  const Case cases[] = {
      {{}, false, 0},
      {{9203, 9400}, false, 0},  // 9400 means nothing without 9204
      {{9204}, true, 0},
      {{9204, 9400, 9205}, true, 1},
  };
  for (const auto& c : cases) {
    auto cookie = authorization_cookie_of(c.accepted, cell);
    ASSERT_EQ(cookie.has_value(), c.present) << c.accepted.size();
    if (!cookie) continue;
    EXPECT_EQ(cookie->value, c.value);
    EXPECT_EQ(cookie->handle, cell);
  }
}

TEST(ExtensionTransferFrames, FollowTheTwoTerminalsCookies) {
  auto cell = std::make_shared<FingerprintCell>();
  const std::vector<std::uint16_t> full{9204, 9400, 9205};
  const std::vector<std::uint16_t> plain{9204};
  const auto sender = authorization_cookie_of(full, cell);
  const auto recipient = authorization_cookie_of(full, nullptr);
  const auto without_9400 = authorization_cookie_of(plain, nullptr);

  EXPECT_TRUE(build_extension_transfer_frames(std::nullopt, recipient, "boss", 1000).empty());
  EXPECT_TRUE(build_extension_transfer_frames(sender, std::nullopt, "boss", 1000).empty());
  EXPECT_TRUE(build_extension_transfer_frames(sender, without_9400, "boss", 1000).empty());

  // No fingerprint declared yet: the list only.
  auto list = build_extension_transfer_frames(sender, recipient, "boss", 1000);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(frame_type(list[0]), "9204");
  EXPECT_EQ(list[0].payload.view(), "boss 9400");

  {
    std::lock_guard lock(cell->mutex);
    cell->valid = true;
    cell->fingerprint.fill(0xab);
  }
  auto both = build_extension_transfer_frames(sender, recipient, "boss", 1000);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(frame_type(both[1]), "9206");
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(both[1].payload.view(), "boss " + hex);
  // A sender without a fingerprint cell sends no 9206.
  auto no_cell = build_extension_transfer_frames(recipient, sender, "wren", 1000);
  EXPECT_EQ(no_cell.size(), 1u);
}

}  // namespace
}  // namespace brellix::session_command
