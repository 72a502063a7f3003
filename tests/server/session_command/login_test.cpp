#include "session_command/login.h"

#include <gtest/gtest.h>

#include "session_command/peer_address.h"

namespace brellix::session_command {
namespace {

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
