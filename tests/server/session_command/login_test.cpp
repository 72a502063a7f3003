#include "session_command/login.h"

#include <gtest/gtest.h>

#include "session_command/peer_address.h"

namespace brellix::session_command {
namespace {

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
  auto peer = PeerAddress::v4({192, 0, 2, 7}, 6699);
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

TEST(RegisteredLoginRejection, NamesInCodeOrder) {
  EXPECT_EQ(rejection_name(RegisteredLoginRejection::InvalidLogin), "InvalidLogin");
  EXPECT_EQ(rejection_name(RegisteredLoginRejection::WrongPassword), "WrongPassword");
  EXPECT_EQ(rejection_name(RegisteredLoginRejection::Encoding), "Encoding");
}

TEST(PeerAddress, IpTextWithoutPortOrBrackets) {
  EXPECT_EQ(PeerAddress::v4({192, 0, 2, 7}, 80).ip_text(), "192.0.2.7");
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  EXPECT_EQ(PeerAddress::v6(v6, 6699).ip_text(), "2001:db8::1");
}

}  // namespace
}  // namespace brellix::session_command
