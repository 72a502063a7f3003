// How fast one account's wrong passwords are checked: free for three, then
// one turn a second over every address, none more than five seconds ahead;
// the address of a good login since then, and ten quiet minutes, end it.
#include "registry/account_password_pace.h"
#include "testkit/peer_addresses.h"

#include <gtest/gtest.h>

namespace brellix::registry {
namespace {

using namespace std::chrono_literals;

PeerAddress address(std::string_view text) {
  auto parsed = brellix::testing::registry_address(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(PeerAddress{});
}

TEST(AccountPasswordPace, TurnsComeOneASecondPastThreeWrongPasswords) {
  AccountPasswordPace pace;
  const runtime::SteadyTime start = runtime::SteadyTime{} + 1h;
  for (int i = 0; i < 3; ++i) {
    const auto turn = pace.take_turn("carl", address("192.0.2." + std::to_string(i + 1)), start);
    EXPECT_EQ(turn.wait, 0ns) << i;
    pace.record_failure("carl", start);
  }
  struct Case {
    std::string_view source;
    std::chrono::nanoseconds wait;
    bool refused;
  };
  const Case cases[] = {
      {"192.0.2.10", 0s, false}, {"192.0.2.11", 1s, false}, {"2001:db8::1", 2s, false},
      {"192.0.2.12", 3s, false}, {"192.0.2.13", 4s, false}, {"192.0.2.14", 5s, false},
      {"192.0.2.15", 6s, true},  {"192.0.2.16", 6s, true},
  };
  for (const auto& c : cases) {
    const auto turn = pace.take_turn("carl", address(c.source), start);
    EXPECT_EQ(turn.wait, c.wait) << c.source;
    EXPECT_EQ(turn.refused, c.refused) << c.source;
  }
  // Another account is not held back.
  EXPECT_EQ(pace.take_turn("dora", address("192.0.2.15"), start).wait, 0ns);

  // A good login: its /64 is never held back again, the count starts anew.
  pace.record_success("carl", address("2001:db8:0:0:1::7"));
  for (int i = 0; i < 3; ++i) pace.record_failure("carl", start + 1s);
  EXPECT_EQ(pace.take_turn("carl", address("2001:db8::ffff"), start + 1s).wait, 0ns);
  EXPECT_FALSE(pace.take_turn("carl", address("192.0.2.20"), start + 1s).refused);
  EXPECT_TRUE(pace.take_turn("carl", address("192.0.2.21"), start + 1s).refused);
  // Ten quiet minutes forget the wrong passwords.
  const auto later = pace.take_turn("carl", address("192.0.2.22"), start + 1s + 10min);
  EXPECT_EQ(later.wait, 0ns);
  EXPECT_FALSE(later.refused);
}

TEST(AccountPasswordPace, AGoodLoginOfAnAccountWithoutWrongPasswordsTakesNoRoom) {
  AccountPasswordPace pace(1);
  const runtime::SteadyTime start = runtime::SteadyTime{} + 1h;
  pace.record_success("quiet", address("192.0.2.1"));
  for (int i = 0; i < 3; ++i) pace.record_failure("carl", start);
  (void)pace.take_turn("carl", address("192.0.2.2"), start);
  EXPECT_EQ(pace.take_turn("carl", address("192.0.2.3"), start).wait, 1s);
}

}  // namespace
}  // namespace brellix::registry
