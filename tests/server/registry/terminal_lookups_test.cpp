#include "registry/terminal_lookups.h"

#include <gtest/gtest.h>

#include "registry/registry_impl.h"
#include "registry/terminal_egress.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

TEST(TerminalLookups, IdentitiesDetailsAndKeys) {
  auto registry = SessionRegistry::create();
  auto a = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto port_login = login_of("ann", kLevelUser, 1);
  port_login.identity.data_port = 6699;
  auto b = log_in(*registry, port_login);
  EXPECT_FALSE(snapshot_terminal_identity(*registry, a->key).value().has_value());  // holds no password

  EXPECT_EQ(list_terminal_details(*registry, "ann").value().size(), 2u);
  auto keys = list_user_share_keys(*registry, "ann").value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].data_port, 6699);
  find_terminal_by_key(**registry->impl().state.lock(), a->key)->closing = true;
  EXPECT_EQ(list_terminal_details(*registry, "ann").value().size(), 1u);
  EXPECT_EQ(list_user_share_keys(*registry, "ann").value().size(), 1u);
}

// The force-enter settle writes its barrier through this queue: it must be
// the terminal's own, and none once the terminal closes, leaves or was never
// committed.
TEST(TerminalLookups, OpenEgressOnlyForACommittedOpenTerminal) {
  auto registry = SessionRegistry::create();
  auto open = log_in(*registry, login_of("ann"));
  auto closing = log_in(*registry, login_of("bo"));
  auto closed = log_in(*registry, login_of("cy"));
  auto withdrawn = log_in(*registry, login_of("di"));
  ASSERT_TRUE(open && closing && closed && withdrawn);
  auto reserved = registry->reserve_session_name("ed", SessionId::random());
  ASSERT_TRUE(reserved);
  find_terminal_by_key(**registry->impl().state.lock(), closing->key)->closing = true;
  closed->open->store(false);
  ASSERT_TRUE(registry->withdraw_terminal(withdrawn->key).value());

  auto egress = open_terminal_egress(*registry, open->key).value();
  ASSERT_TRUE(egress.has_value());
  ASSERT_EQ(push_outbound(*egress, FramesItem{{protocol::SharedBytes::copy_of("x")}}), PushOutcome::Queued);
  EXPECT_TRUE(open->outbound.try_receive().has_value());

  struct Case {
    const char* name;
    SessionKey key;
  };
  const Case cases[] = {{"closing", closing->key},
                        {"open flag cleared", closed->key},
                        {"withdrawn", withdrawn->key},
                        {"reserved, not committed", *reserved},
                        {"older generation", {open->key.session_id, open->key.generation + 1}}};
  for (const auto& c : cases) {
    auto none = open_terminal_egress(*registry, c.key);
    ASSERT_TRUE(none.has_value()) << c.name;
    EXPECT_FALSE(none->has_value()) << c.name;
  }
}

}  // namespace
}  // namespace brellix::registry
