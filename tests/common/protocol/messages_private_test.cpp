#include "protocol/private_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "messages_test_support.h"

namespace brellix::protocol {
namespace {

using testing::message;
using testing::status_of;

TEST(PrivateMessages, TextIsTheRestFromTheSecondField) {
  struct Case {
    std::string_view payload;
    std::string_view status;
    std::string_view target;
    std::string_view text;
  };
  const Case cases[] = {
      {"bob hello there", "parsed", "bob", "hello there"},
      {"bob", "parsed", "bob", ""},
      {"bob \"hi there\"", "parsed", "bob", "hi there"},
      {"bob \"hi there\" and more", "parsed", "bob", "\"hi there\" and more"},
      {"bob  hi", "parsed", "bob", " hi"},
      {"\"bo b\" hi", "parsed", "bo b", "hi"},
      {"", "malformed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_private_message(message(205, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->text, c.text);
    EXPECT_EQ(parsed->payload, c.payload);
  }
  EXPECT_TRUE(parse_private_message(message(206, "bob hi")).is_other_type());
}

TEST(PrivateMessages, IgnoreCommands) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    IgnoreCommand::Kind kind;
  };
  const Case cases[] = {
      {320, "anything at all", "parsed", IgnoreCommand::Kind::List},
      {326, "", "parsed", IgnoreCommand::Kind::Clear},
      {322, "bob", "parsed", IgnoreCommand::Kind::Add},
      {322, "", "malformed", IgnoreCommand::Kind::Add},
      {323, "bob x", "parsed", IgnoreCommand::Kind::Remove},
      {323, "", "malformed", IgnoreCommand::Kind::Remove},
      {321, "bob", "other", IgnoreCommand::Kind::List},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto parsed = parse_ignore_command(message(c.type, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind);
    if (c.type == 322 || c.type == 323) {
      EXPECT_EQ(parsed->payload, c.payload);
    }
  }
}

TEST(PrivateMessages, FriendsSubCommands) {
  using Kind = FriendsCommand::Kind;
  struct Case {
    std::string_view payload;
    std::string_view status;
    Kind kind;
    std::string_view user;
  };
  const Case cases[] = {
      {"ADD bob", "parsed", Kind::Add, "bob"},
      {"add   ", "malformed", Kind::Add, ""},
      {"add", "malformed", Kind::Add, ""},
      {"  remove  bob smith  ", "parsed", Kind::Remove, "bob smith"},
      {"Remove\tbob\r\n", "parsed", Kind::Remove, "bob"},
      {"LIST everyone", "parsed", Kind::List, ""},
      {"list", "parsed", Kind::List, ""},
      {"adds bob", "parsed", Kind::Unknown, ""},
      {"frobnicate", "parsed", Kind::Unknown, ""},
      {"\t\t", "malformed", Kind::Unknown, ""},
      {"", "malformed", Kind::Unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_friends_command(message(8115, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->user, c.user);
  }
  EXPECT_TRUE(parse_friends_command(message(8116, "list")).is_other_type());
}

}  // namespace
}  // namespace brellix::protocol
