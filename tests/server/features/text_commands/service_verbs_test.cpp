// Text-command words of the service pseudo-users and NickServ's fallback answer.
#include "features/text_commands/service_verbs.h"

#include <gtest/gtest.h>

#include "protocol/text_payload.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::effects {
namespace {

using protocol::SharedBytes;

SharedBytes bytes(std::string_view text) { return SharedBytes::copy_of(text); }

TEST(TextCommandWords, TablesCompareExactly) {
  EXPECT_EQ(channel_command_type("banclear"), 424);
  EXPECT_EQ(channel_command_type("invite"), 10210);
  EXPECT_EQ(channel_command_type("Ban"), std::nullopt);
  EXPECT_EQ(prefixed_channel_command_type("cbanlist"), 420);
  EXPECT_EQ(prefixed_channel_command_type("ban"), std::nullopt);
  EXPECT_EQ(admin_command_type("um"), 10203);
  EXPECT_EQ(admin_command_type("UM"), std::nullopt);
  EXPECT_EQ(admin_command_type("blocklist"), 8107);
}

class NickServFallback : public testing::EffectsTest {};

TEST_F(NickServFallback, HelpLinesForNoVerbAndInvalidCommandOtherwise) {
  auto runtime = delivered(builder());
  auto help = testing::split_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ")}, protocol::Encoding::Cp932));
  ASSERT_EQ(help.size(), 8u);
  for (const auto& frame : help) {
    EXPECT_EQ(frame.type, 205);
    EXPECT_TRUE(frame.payload.starts_with("NickServ ")) << frame.payload;
  }
  auto explicit_help = testing::split_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ HELP")}, protocol::Encoding::Cp932));
  EXPECT_EQ(explicit_help, help);

  auto invalid = testing::split_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ Foo bar")}, protocol::Encoding::Utf8));
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].type, 205);
  EXPECT_EQ(invalid[0].payload, "NickServ Invalid command [foo]");

  // An undecodable verb falls back to help.
  auto undecodable = nickserv_fallback_reply(runtime, {205, bytes("NickServ \xff")}, protocol::Encoding::Utf8);
  EXPECT_EQ(undecodable.size(), 8u);
}

}  // namespace
}  // namespace brellix::effects
