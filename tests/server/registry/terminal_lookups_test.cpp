#include "registry/terminal_lookups.h"

#include <gtest/gtest.h>

#include "registry/registry_impl.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

TEST(TerminalLookups, ProfilesIdentitiesDetailsAndKeys) {
  auto registry = SessionRegistry::create();
  auto a = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto port_login = login_of("ann", kLevelUser, 1);
  port_login.identity.data_port = 6699;
  port_login.identity.share_count = 3;
  auto b = log_in(*registry, port_login);
  auto profile = snapshot_user_identity(*registry, "ann").value();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->key, b->key);
  EXPECT_EQ(profile->share_count, 3u);  // no share index: the recorded count
  EXPECT_EQ(snapshot_identity_by_key(*registry, a->key).value()->key, a->key);
  EXPECT_FALSE(snapshot_identity_by_key(*registry, {a->key.session_id, 0}).value().has_value());
  EXPECT_FALSE(snapshot_terminal_identity(*registry, a->key).value().has_value());  // holds no password

  EXPECT_EQ(list_terminal_details(*registry, "ann").value().size(), 2u);
  auto keys = list_user_share_keys(*registry, "ann").value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].data_port, 6699);
  find_terminal_by_key(**registry->impl().state.lock(), a->key)->closing = true;
  EXPECT_EQ(list_terminal_details(*registry, "ann").value().size(), 1u);
  EXPECT_EQ(list_user_share_keys(*registry, "ann").value().size(), 1u);
}

TEST(TerminalLookups, IPv6AddressOnlyForPlainIPv6Users) {
  auto registry = SessionRegistry::create();
  ASSERT_TRUE(log_in(*registry, login_of("six"), *PeerAddress::parse("2001:db8::1")));
  ASSERT_TRUE(log_in(*registry, login_of("mapped"), *PeerAddress::parse("::ffff:192.0.2.1")));
  auto with_value = login_of("valued");
  with_value.identity.login_value = 5;
  ASSERT_TRUE(log_in(*registry, with_value, *PeerAddress::parse("2001:db8::2")));
  EXPECT_EQ(user_ipv6_address(*registry, "SIX").value()->text(), "2001:db8::1");
  EXPECT_FALSE(user_ipv6_address(*registry, "mapped").value().has_value());
  EXPECT_FALSE(user_ipv6_address(*registry, "valued").value().has_value());
}

}  // namespace
}  // namespace brellix::registry
