#include "protocol/login.h"

#include <gtest/gtest.h>

#include <string>

#include "messages_test_support.h"

namespace brellix::protocol {
namespace {

using testing::message;
using testing::status_of;
using testing::unframe;
using testing::Unframed;
using Kind = LoginParseError::Kind;

struct AcceptedCase {
  std::string_view payload;
  std::string_view nick;
  std::string_view password;
  std::uint16_t data_port;
  std::string_view client_info;
  std::uint8_t link_speed;
  std::string_view trailing;
};

TEST(Login, AcceptedPayloads) {
  const AcceptedCase cases[] = {
      {"alice P 6699 \"Client 1.0\" 3", "alice", "P", 6699, "Client 1.0", 3, ""},
      {"  alice   P  0  client  10 extra", "alice", "P", 0, "client", 10, " extra"},
      {"\"\" \"\" 6699 \"\" 0", "", "", 6699, "", 0, ""},
      {"alice P \"6699\" client \"3\"", "alice", "P", 6699, "client", 3, ""},
      {"alice P 06699 client 3", "alice", "P", 6699, "client", 3, ""},
      {"alice P 65535 client 00010   ", "alice", "P", 65535, "client", 10, "   "},
      {"al\tice P 1 c\x01 2 \"x\" y", "al\tice", "P", 1, "c\x01", 2, " \"x\" y"},
      {"\"a b\" \"p w\" 1 \"c d\" 2", "a b", "p w", 1, "c d", 2, ""},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.payload);
    const Message received = message(2, c.payload);
    const LoginParseOutcome parsed = parse_login(received);
    ASSERT_TRUE(parsed.is_parsed());
    EXPECT_EQ(parsed->nick, c.nick);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->data_port, c.data_port);
    EXPECT_EQ(parsed->client_info, c.client_info);
    EXPECT_EQ(parsed->link_speed, c.link_speed);
    EXPECT_EQ(parsed->trailing, c.trailing);
    if (!c.nick.empty()) {
      EXPECT_TRUE(parsed->nick.shares_storage_with(received.payload));
    }
  }
}

struct RefusedCase {
  std::string_view payload;
  LoginParseError error;
};

TEST(Login, RefusedPayloadsReportTheFirstBrokenRule) {
  using std::string_view_literals::operator""sv;
  const RefusedCase cases[] = {
      {"alice P 65536 client 3", {Kind::InvalidDataPort, 0}},
      {"alice P 4294967296 client 3", {Kind::InvalidDataPort, 0}},
      {"alice P +1 client 3", {Kind::InvalidDataPort, 0}},
      {"alice P \"\" client 3", {Kind::InvalidDataPort, 0}},
      {"alice P 6699 client 11", {Kind::InvalidLinkSpeed, 0}},
      {"alice P 6699 client -1", {Kind::InvalidLinkSpeed, 0}},
      {"alice P 6699 client 3x", {Kind::InvalidLinkSpeed, 0}},
      {"alice P x client 11", {Kind::InvalidDataPort, 0}},
      {"alice P 6699 client", {Kind::MissingField, 5}},
      {"alice P 6699 client ", {Kind::MissingField, 5}},
      {"alice P 6699 \"client\"", {Kind::MissingField, 5}},
      {"alice", {Kind::MissingField, 2}},
      {"alice ", {Kind::MissingField, 2}},
      {"", {Kind::MissingField, 1}},
      {"    ", {Kind::MissingField, 1}},
      {"al\"ice P 1 c 2", {Kind::BadQuoting, 1}},
      {"alice \"pass\"word 1 c 2", {Kind::BadQuoting, 2}},
      {"alice \"password 1 c 2", {Kind::BadQuoting, 2}},
      {"alice P 1 c \"", {Kind::BadQuoting, 5}},
      {"alice P 1 \"", {Kind::BadQuoting, 4}},
      {"alice P 1 \"c d\"2 3", {Kind::BadQuoting, 4}},
      {"alice P \"1 c 2", {Kind::BadQuoting, 3}},
      {"alice P 1 c 2\"", {Kind::BadQuoting, 5}},
      {"alice P 6699 client 3\0"sv, {Kind::NulByte, 0}},
      {"al\"ice\0"sv, {Kind::NulByte, 0}},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.payload);
    const LoginParseOutcome parsed = parse_login(message(2, c.payload));
    ASSERT_FALSE(parsed.is_parsed());
    ASSERT_TRUE(parsed.error().has_value());
    EXPECT_EQ(*parsed.error(), c.error);
  }
}

TEST(Login, OtherTypesAreNotLogins) {
  const LoginParseOutcome parsed = parse_login(message(3, "alice P 6699 client 3"));
  EXPECT_TRUE(parsed.is_other_type());
  EXPECT_FALSE(parsed.error().has_value());
}

TEST(Login, ReadLoginFieldMovesPastWhatItRead) {
  const Message received = message(2, "  \"a b\"  c");
  std::size_t position = 0;
  const auto first = read_login_field(received, position, 5);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->in(received.payload.view()), "a b");
  EXPECT_EQ(position, 7u);
  const auto second = read_login_field(received, position, 5);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->in(received.payload.view()), "c");
  EXPECT_EQ(position, received.payload.size());
  const auto third = read_login_field(received, position, 5);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), (LoginParseError{Kind::MissingField, 5}));

  // Without a field number the errors name the last login field.
  const Message open_quote = message(2, "  \"");
  std::size_t start = 0;
  EXPECT_EQ(read_login_field(open_quote, start).error(), (LoginParseError{Kind::BadQuoting, 5}));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(read_login_field(message(2, "   "), start).error(),
            (LoginParseError{Kind::MissingField, 5}));
}

TEST(PasswordCheck, TakesTwoFieldsUnderTheOrdinaryRules) {
  struct Case {
    std::string_view payload;
    std::string_view status;
    std::string_view nick;
    std::string_view password;
  };
  const Case cases[] = {
      {"alice P extra words", "parsed", "alice", "P"},
      {"alice \"\"", "parsed", "alice", ""},
      {"alice  P", "parsed", "alice", " P"},
      {"\"al ice\" \"p w\"", "parsed", "al ice", "p w"},
      {"alice", "malformed", "", ""},
      {"", "malformed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_password_check(message(11, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->nick, c.nick);
    EXPECT_EQ(parsed->password, c.password);
  }
  EXPECT_TRUE(parse_password_check(message(12, "a b")).is_other_type());
}

TEST(PasswordCheck, OkReplyIsAnEmptyType12Frame) {
  const auto frame = encode_password_ok_frame(65535);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->view(), std::string_view("\x00\x00\x0C\x00", 4));
  EXPECT_EQ(unframe(encode_password_ok_frame(0)), (Unframed{12, ""}));
}

}  // namespace
}  // namespace brellix::protocol
