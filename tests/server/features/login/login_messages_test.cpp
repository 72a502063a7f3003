#include "features/login/login_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "session_command/peer_address.h"

namespace brellix::features {
namespace {

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The label keeps 32 characters, not 32 bytes, in either encoding; white
// space around it goes first; a text that does not decode gives nothing.
TEST(LoginClientLabel, TrimsAndCutsByCharacters) {
  const std::string hiragana_a = "\xE3\x81\x82";  // U+3042 in UTF-8
  const std::string cp932_a = "\x82\xA0";         // the same in CP932
  struct Case {
    std::string bytes;
    protocol::Encoding encoding;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"  my client 1.0 \t", protocol::Encoding::Cp932, "my client 1.0"},
      {"   ", protocol::Encoding::Utf8, ""},
      {" " + repeated(hiragana_a, 40) + " ", protocol::Encoding::Utf8, repeated(hiragana_a, 32)},
      {repeated(cp932_a, 40), protocol::Encoding::Cp932, repeated(hiragana_a, 32)},
      {repeated("x", 31) + hiragana_a + hiragana_a, protocol::Encoding::Utf8, repeated("x", 31) + hiragana_a},
      {"bad \x81", protocol::Encoding::Utf8, std::nullopt},
      {"bad \x81", protocol::Encoding::Cp932, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(login_client_label(c.bytes, c.encoding), c.label);
  }
}

// Who logs in: a control character in the client label or the identity
// text, or an empty identity text, refuses the login.
TEST(BuildLoginRecord, RefusesControlCharactersAndEmptyIdentity) {
  struct Case {
    std::string label;
    std::string identity;
    bool accepted;
  };
  const Case cases[] = {
      {"WinMX 3.31", "alice", true},
      {"", "alice", true},
      {"bad\tlabel", "alice", false},
      {"bad\x7f", "alice", false},
      {"c1 \xC2\x85 next line", "alice", false},
      {"\xC2\xA0 no-break space", "alice", true},
      {"label", "", false},
      {"label", "al\nice", false},
  };
  auto peer = session_command::PeerAddress::v4({192, 0, 2, 7}, 6699);
  for (const auto& c : cases) {
    auto record = build_login_record(registry::SessionId{}, runtime::SystemTime{}, peer, c.label, std::nullopt,
                                     c.identity);
    EXPECT_EQ(record.has_value(), c.accepted) << c.label << " / " << c.identity;
    if (record) {
      EXPECT_EQ(record->local, peer);
      EXPECT_EQ(record->identity_text, c.identity);
    }
  }
}

}  // namespace
}  // namespace brellix::features
