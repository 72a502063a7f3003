#include "registry/return_routes.h"

#include <gtest/gtest.h>

#include "registry/session_cleanup.h"
#include "registry/user_egress.h"
#include "registry_fixture.h"
#include "testkit/manual_clock.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

struct Fixture {
  brellix::testing::ManualClock clock;
  std::shared_ptr<SessionRegistry> registry = SessionRegistry::create(RegistryOptions{std::nullopt, &clock});
  std::shared_ptr<UserEgress> egress = UserEgress::create(registry, RemoteUserTable::create(), 2048);
  std::optional<testing::TestTerminal> a = log_in(*registry, login_of("ann", kLevelUser, 1));
  std::optional<testing::TestTerminal> b = log_in(*registry, login_of("ann", kLevelUser, 1));

  std::vector<SessionKey> keys(const RegistryResult<std::vector<SessionSnapshot>>& answer) {
    std::vector<SessionKey> out;
    for (const auto& s : answer.value()) out.push_back(s.key_copy);
    return out;
  }
  protocol::Message message(std::uint16_t type, std::string payload) {
    return {type, protocol::SharedBytes::copy_of(payload)};
  }
};

TEST(ReturnRoutes, AFileRouteIsConsumedByItsAnswer) {
  Fixture f;
  record_return_route(*f.egress, "Ann", f.b->key, "Bob", std::string("song.mp3"));
  auto answer = f.message(204, "bob 192.0.2.9 6699 \"song.mp3\" 00112233 128");
  EXPECT_EQ(f.keys(select_linked_response_terminals(*f.egress, "ann", protocol::Encoding::Cp932, answer)),
            std::vector<SessionKey>{f.b->key});
  // Consumed: a second acknowledgement reaches every terminal.
  EXPECT_EQ(f.keys(select_linked_response_terminals(*f.egress, "ann", protocol::Encoding::Cp932, answer)).size(), 2u);
}

TEST(ReturnRoutes, PeerRoutesNeedAWindowAndLiveOnlyWithinIt) {
  Fixture f;
  auto error = f.message(642, "bob");
  record_return_route(*f.egress, "ann", f.b->key, "bob", std::nullopt);  // no window: nothing recorded
  EXPECT_EQ(f.keys(select_linked_response_terminals(*f.egress, "ann", protocol::Encoding::Cp932, error)).size(), 2u);

  auto windowed = UserEgress::create(f.registry, RemoteUserTable::create(), 2048, {.return_route_window = std::chrono::milliseconds(5000)});
  record_return_route(*windowed, "ann", f.b->key, "bob", std::nullopt);
  for (int i = 0; i < 2; ++i) {  // not consumed
    EXPECT_EQ(f.keys(select_linked_response_terminals(*windowed, "ann", protocol::Encoding::Cp932, error)),
              std::vector<SessionKey>{f.b->key});
  }
  f.clock.advance(std::chrono::milliseconds(5000));  // exactly the window: no longer counts
  EXPECT_EQ(f.keys(select_linked_response_terminals(*windowed, "ann", protocol::Encoding::Cp932, error)).size(), 2u);
  record_return_route(*windowed, "ann", f.a->key, "carl", std::nullopt);  // sweeps the old route
  EXPECT_EQ((*windowed->return_routes().tables().lock())->peer_routes.size(), 1u);

  // A single-terminal user needs no route.
  auto solo = log_in(*f.registry, login_of("solo"));
  record_return_route(*windowed, "solo", solo->key, "bob", std::nullopt);
  EXPECT_EQ((*windowed->return_routes().tables().lock())->peer_routes.size(), 1u);
}

TEST(ReturnRoutes, ForgottenOrGoneTerminalsFallBackToEveryTerminal) {
  Fixture f;
  record_return_route(*f.egress, "ann", f.b->key, "bob", std::string("x.mp3"));
  record_return_route(*f.egress, "ann", f.b->key, "bob", std::string("y.mp3"));
  forget_return_routes_of_key(*f.egress, name_key("ANN"), f.b->key);
  EXPECT_TRUE((*f.egress->return_routes().tables().lock())->file_routes.empty());

  record_return_route(*f.egress, "ann", f.b->key, "bob", std::string("z.mp3"));
  ASSERT_TRUE(recover_session_cleanup(*f.registry, f.b->key, false).value());
  EXPECT_EQ(f.keys(select_return_terminals(*f.egress, "ann", "bob", std::string("z.mp3"), true)),
            std::vector<SessionKey>{f.a->key});
}

TEST(ReturnRoutes, UndecodableFieldsAndOtherTypesGoToEveryTerminal) {
  Fixture f;
  record_return_route(*f.egress, "ann", f.b->key, "bob", std::string("song"));
  EXPECT_EQ(f.keys(select_linked_response_terminals(*f.egress, "ann", protocol::Encoding::Cp932, f.message(206, "bob \x81"))).size(), 2u);
  EXPECT_EQ(f.keys(select_linked_response_terminals(*f.egress, "ann", protocol::Encoding::Cp932, f.message(205, "bob hi"))).size(), 2u);
  EXPECT_EQ(linked_response_field("a \"b c\" d", 1, protocol::Encoding::Utf8), "b c");
  EXPECT_FALSE(linked_response_field("a", 1, protocol::Encoding::Utf8).has_value());
  EXPECT_FALSE(linked_response_field("\xFF", 0, protocol::Encoding::Utf8).has_value());
}

}  // namespace
}  // namespace brellix::registry
