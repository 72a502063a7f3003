// Client-supplied text in event lines: bounded, cut on a character boundary,
// marked when cut.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "observability/event_line.h"
#include "observability/session_lines.h"

namespace brellix::observability {
namespace {

constexpr std::string_view kCut = "...(cut)";

// Out of line: GCC 12 misreads inlined concatenations of long constant
// strings as out-of-bounds copies.
[[gnu::noinline]] std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part);
  return out;
}

[[gnu::noinline]] std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ClientText, CutsLongTextOnACharacterBoundaryWithTheMarker) {
  const std::string kana = "\xE3\x81\x82";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"alice", "alice"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), join({std::string(256, 'a'), kCut})},
      {std::string(65'536, 'a'), join({std::string(256, 'a'), kCut})},
      // 255 bytes then a 3-byte character: the character does not fit.
      {join({std::string(255, 'a'), kana}), join({std::string(255, 'a'), kCut})},
      // 85 characters are 255 bytes; the 86th would straddle byte 256.
      {repeat(kana, 100), join({repeat(kana, 85), kCut})},
      {join({std::string(253, 'a'), kana}), join({std::string(253, 'a'), kana})},
      {join({std::string(254, 'a'), emoji, "b"}), join({std::string(254, 'a'), kCut})},
      {join({std::string(252, 'a'), emoji, "b"}), join({std::string(252, 'a'), emoji, kCut})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", client_text(c.text)), c.shown) << c.text.size();
    EXPECT_EQ(bounded_client_text(c.text), c.shown) << c.text.size();
  }
  // Within a line the neighbours stay as they were.
  EXPECT_EQ(fmt::format("X user={} ip={}", client_text(std::string(300, 'n')), "10.0.0.1"),
            join({"X user=", std::string(256, 'n'), kCut, " ip=10.0.0.1"}));
}

// A client's line feed must not end the event line and start a forged one.
TEST(ClientText, ControlBytesAreWrittenAsEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"bob\nBRELLIX_SHUTDOWN_COMPLETE", "bob\\x0aBRELLIX_SHUTDOWN_COMPLETE"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {std::string("nul\0tab\t", 8), "nul\\x00tab\\x09"},
      {"del\x7f", "del\\x7f"},
      {"\xE3\x81\x82 ok", "\xE3\x81\x82 ok"},
      // The cut counts the client's bytes, before any escape.
      {join({std::string(255, 'a'), "\n", "b"}), join({std::string(255, 'a'), "\\x0a", kCut})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", client_text(c.text)), c.shown);
    EXPECT_EQ(bounded_client_text(c.text), c.shown);
  }
}

TEST(ClientText, SessionLinesBoundTheirClientFields) {
  const std::string huge(65'536, 'v');
  const std::string endpoint = format_login_endpoint_event("bob", "10.0.0.2", 1, 2, huge, 4, 6699, std::nullopt);
  EXPECT_EQ(endpoint, join({"BRELLIX_LOGIN_ENDPOINT user=bob ip=10.0.0.2 peer_port=1 local_port=2 client=",
                            std::string(256, 'v'), kCut, " link_speed=4 data_port=6699"}));
  // The user is bounded, and its control bytes written out, by the line itself.
  EXPECT_EQ(format_login_endpoint_event(huge, "10.0.0.2", 1, 2, "nap", 4, 6699, std::nullopt),
            join({"BRELLIX_LOGIN_ENDPOINT user=", std::string(256, 'v'), kCut,
                  " ip=10.0.0.2 peer_port=1 local_port=2 client=nap link_speed=4 data_port=6699"}));
  EXPECT_EQ(format_login_endpoint_event("bo\nb", "10.0.0.2", 1, 2, "nap", 4, 6699, "accepted"),
            "BRELLIX_LOGIN_ENDPOINT user=bo\\x0ab ip=10.0.0.2 peer_port=1 local_port=2 client=nap link_speed=4 "
            "data_port=6699 result=accepted");
  SessionEndRecord record;
  record.user = huge;
  record.ip = "10.0.0.2";
  record.end_reason = "PeerClosed";
  const std::string end = format_session_end_line(record);
  EXPECT_TRUE(end.starts_with(join({"BRELLIX_SESSION_END user=", std::string(256, 'v'), kCut, " ip=10.0.0.2 "}))) << end;
  EXPECT_LT(end.size(), 600u);
}

}  // namespace
}  // namespace brellix::observability
