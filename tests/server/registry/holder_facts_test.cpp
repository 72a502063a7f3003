#include "registry/holder_facts.h"

#include <gtest/gtest.h>

#include "registry/registry_impl.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

// The lookups answer what a snapshot of the terminal would: the same facts
// while it is live, nothing once it is closing, withdrawn or of another
// generation.
TEST(HolderFacts, LiveTerminalsOnlyWithTheirFactsAndTheUsersTerminals) {
  auto registry = SessionRegistry::create();
  auto first_login = login_of("Ann", kLevelUser, 1);
  first_login.identity.link_speed = 7;
  first_login.identity.hash_proof = true;
  auto first = log_in(*registry, first_login, PeerAddress::v4(192, 0, 2, 9));
  auto second_login = login_of("Ann", kLevelUser, 1);
  second_login.identity.data_port = 6699;
  auto second = log_in(*registry, second_login);
  auto other = log_in(*registry, login_of("bob"));
  ASSERT_TRUE(first && second && other);

  auto found = read_holder_facts(*registry, first->key, true).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->holder.key, first->key);
  EXPECT_EQ(found->holder.name_key, "ann");
  EXPECT_EQ(found->holder.nick, "Ann");
  EXPECT_EQ(found->holder.client_info, "client 1.0");
  EXPECT_EQ(found->holder.peer_address, PeerAddress::v4(192, 0, 2, 9));
  EXPECT_EQ(found->holder.data_port, 0);
  EXPECT_EQ(found->holder.link_speed, 7);
  EXPECT_TRUE(found->holder.is_open());
  ASSERT_EQ(found->terminals.size(), 2u);  // registry order, as list_user_share_keys
  EXPECT_EQ(found->terminals[0].key, first->key);
  EXPECT_EQ(found->terminals[1].key, second->key);
  EXPECT_EQ(found->terminals[1].data_port, 6699);
  EXPECT_TRUE(read_holder_facts(*registry, other->key, false).value()->terminals.empty());

  auto asker = read_asker_facts(*registry, first->key).value();
  ASSERT_TRUE(asker.has_value());
  EXPECT_TRUE(asker->hash_proof);
  EXPECT_EQ(asker->peer_address, PeerAddress::v4(192, 0, 2, 9));
  EXPECT_EQ(read_asker_facts(*registry, second->key).value()->data_port, 6699);

  // Each way a terminal stops being live, against a fresh look of all three
  // lookups and the snapshot they stand in for.
  struct Case {
    const char* what;
    SessionKey key;
    bool live;
  };
  const SessionKey other_generation{second->key.session_id, second->key.generation + 1};
  find_terminal_by_key(**registry->impl().state.lock(), second->key)->closing = true;
  other->open->store(false);
  const Case cases[] = {
      {"live", first->key, true},
      {"closing", second->key, false},
      {"open flag cleared", other->key, false},
      {"another generation", other_generation, false},
      {"never registered", SessionKey{SessionId::random(), 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto snapshot = registry->snapshot_session(c.key).value();
    const bool snapshot_live = snapshot && snapshot->is_open() && snapshot->key_copy == c.key;
    EXPECT_EQ(snapshot_live, c.live);
    EXPECT_EQ(terminal_is_live(*registry, c.key).value(), c.live);
    EXPECT_EQ(read_holder_facts(*registry, c.key, true).value().has_value(), c.live);
  }
  // A closing terminal is no longer listed among the user's terminals.
  EXPECT_EQ(read_holder_facts(*registry, first->key, true).value()->terminals.size(), 1u);
  // The asker's facts follow the snapshot: a cleared open flag alone keeps them.
  EXPECT_FALSE(read_asker_facts(*registry, second->key).value().has_value());
  EXPECT_TRUE(read_asker_facts(*registry, other->key).value().has_value());
}

}  // namespace
}  // namespace brellix::registry
