// The ban store: adding with its refusals, change and removal by mask,
// expiry around "now", hit counts, link snapshots, the paged list and the
// login match.
#include "persistence/accounts/ban_store.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "persistence/accounts/ban_lookup.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/connection_pool.h"
#include "server/persistence/connection_pool_testing.h"

namespace brellix::persistence {
namespace {

using testing::account_id;
using testing::blob_of;

class BanStore : public testing::AccountDatabaseTest {
 protected:
  NewBan ban(std::uint8_t id, std::optional<std::string> name, std::optional<std::string> address,
             std::optional<std::int64_t> expires_at = std::nullopt) {
    NewBan b;
    b.id = blob_of(account_id(id));
    b.username = std::move(name);
    b.ip_address = std::move(address);
    b.banned_at_utc = "2026-01-01T00:00:00Z";
    b.banned_at = 100 + id;
    b.expires_at = expires_at;
    b.reason = "spam";
    b.admin = "op";
    return b;
  }
  PersistenceErrorKind add_error(const NewBan& b) {
    auto added = add_ban(database_, b);
    EXPECT_FALSE(added);
    return added ? PersistenceErrorKind::Storage : added.error().kind;
  }
};

TEST_F(BanStore, AddStoresKeysAndRefusesDuplicates) {
  auto alice = ban(1, "Alice", std::nullopt);
  alice.reason = "";
  alice.admin = "";
  ASSERT_TRUE(add_ban(database_, alice));
  EXPECT_EQ(text_of("SELECT username || '|' || ip_address || '|' || reason FROM ban_entries"), "alice|*|n/a");
  EXPECT_EQ(text_of("SELECT admin FROM ban_link_sync"), "?");
  EXPECT_EQ(add_error(ban(2, "Alice", std::nullopt)), PersistenceErrorKind::BanAlreadyExists);
  EXPECT_EQ(add_error(ban(2, "ALICE ", "*")), PersistenceErrorKind::BanAlreadyExists);

  EXPECT_EQ(add_error(ban(3, std::nullopt, std::nullopt)), PersistenceErrorKind::InvalidAccountInput);
  EXPECT_EQ(add_error(ban(3, "*", "*.*.*.*")), PersistenceErrorKind::InvalidAccountInput);
  auto control = ban(3, "x", std::nullopt);
  control.admin = "o\np";
  EXPECT_EQ(add_error(control), PersistenceErrorKind::InvalidAccountInput);
  auto negative = ban(3, "x", std::nullopt);
  negative.banned_at = -1;
  EXPECT_EQ(add_error(negative), PersistenceErrorKind::InvalidAccountInput);
  EXPECT_EQ(add_error(ban(3, "y", std::nullopt, -5)), PersistenceErrorKind::InvalidAccountInput);
  // A control character on either side of the mask.
  EXPECT_EQ(add_error(ban(3, std::string("n\0", 2), std::nullopt)), PersistenceErrorKind::InvalidAccountInput);
  EXPECT_EQ(add_error(ban(3, "*", "1.2.3.\x7f")), PersistenceErrorKind::InvalidAccountInput);
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 1);
}

TEST_F(BanStore, FindChangeAndRemoveByMask) {
  ASSERT_TRUE(add_ban(database_, ban(1, "bob", "10.0.0.*")));
  auto found = find_ban_by_mask(database_, " BOB!10.0.0.* ");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->username, "bob");
  EXPECT_EQ((*found)->admin, "op");
  EXPECT_EQ(find_ban_by_mask(database_, "bob").value(), std::nullopt);

  EXPECT_EQ(update_ban_expiry(database_, "bob!10.0.0.*", 0, "").value(), std::nullopt);
  auto changed = update_ban_expiry(database_, "bob!10.0.0.*", 1767225600, "flood");
  ASSERT_TRUE(changed && changed->has_value());
  EXPECT_TRUE((*changed)->expiry_changed);
  EXPECT_TRUE((*changed)->reason_changed);
  EXPECT_EQ((*changed)->ban.expires_at, 1767225600);
  EXPECT_EQ(text_of("SELECT expires_at_utc || reason FROM ban_entries"), "2026-01-01T00:00:00Zflood");
  auto cleared = update_ban_expiry(database_, "bob!10.0.0.*", 0, std::nullopt);
  ASSERT_TRUE(cleared && cleared->has_value());
  EXPECT_FALSE((*cleared)->reason_changed);
  EXPECT_EQ(text_of("SELECT expires_at_utc FROM ban_entries"), "<null>");
  EXPECT_EQ(int_of("SELECT expires_at FROM ban_link_sync"), 0);
  EXPECT_EQ(update_ban_expiry(database_, "bob!10.0.0.*", ~std::uint64_t{0}, std::nullopt).error().kind,
            PersistenceErrorKind::InvalidAccountInput);

  auto removed = remove_ban_by_mask(database_, "Bob!10.0.0.*");
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries") + int_of("SELECT count(*) FROM ban_link_sync"), 0);
  EXPECT_TRUE(remove_ban_by_mask(database_, "Bob!10.0.0.*")->empty());
}

TEST_F(BanStore, ExpiryAroundNow) {
  ASSERT_TRUE(add_ban(database_, ban(1, "carol", std::nullopt, 1000)));
  ASSERT_TRUE(add_ban(database_, ban(2, "dave", std::nullopt)));
  EXPECT_EQ(list_unexpired_bans(database_, 1000)->size(), 2u);
  EXPECT_TRUE(find_active_ban(database_, "Carol", "1.2.3.4", 1000).value().has_value());
  EXPECT_EQ(list_unexpired_bans(database_, 1001)->size(), 1u);
  EXPECT_FALSE(find_active_ban(database_, "Carol", "1.2.3.4", 1001).value().has_value());
  EXPECT_TRUE(purge_expired_bans(database_, 1000)->empty());
  auto purged = purge_expired_bans(database_, 1001);
  ASSERT_TRUE(purged);
  ASSERT_EQ(purged->size(), 1u);
  EXPECT_EQ(purged->front().username, "carol");
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 1);
  EXPECT_EQ(list_unexpired_bans(database_, ~std::uint64_t{0}).error().kind, PersistenceErrorKind::InvalidAccountInput);
}

// The login path purges on the serving pool's connections: the purge's
// connection goes back to the pool, its transaction ended, for the next lease.
TEST_F(BanStore, PurgeRunsOnAPooledConnection) {
  const auto attached = attach_connection_pool(database_, 2);
  ASSERT_TRUE(add_ban(database_, ban(1, "carol", std::nullopt, 1000)));
  ASSERT_EQ(persistence::MainConnectionPoolTesting::idle_count(*attached.pool()), 0u);
  auto purged = purge_expired_bans(database_, 1001);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->size(), 1u);
  EXPECT_EQ(persistence::MainConnectionPoolTesting::idle_count(*attached.pool()), 1u);
  auto next = lease_main_connection(database_);
  ASSERT_TRUE(next);
  EXPECT_FALSE((*next)->in_transaction());
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 0);
}

TEST_F(BanStore, LoginMatchAndHits) {
  ASSERT_TRUE(add_ban(database_, ban(1, std::nullopt, "10.0.0.1-10.0.0.9")));
  ASSERT_TRUE(add_ban(database_, ban(2, "eve*", std::nullopt)));
  auto by_address = find_active_ban(database_, "zed", "10.0.0.5", 0);
  ASSERT_TRUE(by_address && by_address->has_value());
  EXPECT_EQ((*by_address)->id, blob_of(account_id(1)));
  auto by_name = find_active_ban(database_, "Evelyn", "192.168.0.1", 0);
  ASSERT_TRUE(by_name && by_name->has_value());
  EXPECT_EQ((*by_name)->id, blob_of(account_id(2)));
  EXPECT_FALSE(find_active_ban(database_, "zed", "192.168.0.1", 0).value().has_value());

  ASSERT_TRUE(record_ban_attempt(database_, blob_of(account_id(1)), "zed", "10.0.0.5", 50));
  ASSERT_TRUE(record_ban_attempt(database_, blob_of(account_id(1)), "zed", "10.0.0.5", 60));
  ASSERT_TRUE(record_ban_attempt(database_, blob_of(account_id(2)), "Evelyn", "192.168.0.1", 70));
  EXPECT_EQ(text_of("SELECT group_concat(tries || ':' || last_attempt || ':' || using_value, ',') FROM (SELECT * FROM "
                    "ban_link_sync ORDER BY ban_id)"),
            "2:60:zed,1:70:192.168.0.1");
  EXPECT_EQ(record_ban_attempt(database_, blob_of(account_id(9)), "a", "b", 1).error().kind,
            PersistenceErrorKind::Storage);
}

// The lookup on a pooled connection answers as the one-connection lookup
// does, and its kept statement sees bans stored after its first use.
TEST_F(BanStore, PooledLookupMatchesTheStoreAndSeesLaterBans) {
  MainConnectionPool pool(database_, 1);
  auto pooled = [&](std::string_view name, std::string_view address, std::uint64_t now) {
    auto lease = pool.acquire();
    EXPECT_TRUE(lease);
    return find_active_ban(*lease, name, address, now).value();
  };
  EXPECT_FALSE(pooled("zed", "10.0.0.5", 0));
  ASSERT_TRUE(add_ban(database_, ban(1, std::nullopt, "10.0.0.1-10.0.0.9")));
  ASSERT_TRUE(add_ban(database_, ban(2, "eve*", std::nullopt, 1000)));
  struct Case {
    std::string_view name;
    std::string_view address;
    std::uint64_t now;
    std::optional<std::uint8_t> ban;
  };
  const Case cases[] = {{"zed", "10.0.0.5", 0, 1},
                        {"Evelyn", "192.168.0.1", 1000, 2},
                        {"Evelyn", "192.168.0.1", 1001, std::nullopt},
                        {"zed", "192.168.0.1", 0, std::nullopt}};
  for (const auto& c : cases) {
    auto found = pooled(c.name, c.address, c.now);
    auto direct = find_active_ban(database_, c.name, c.address, c.now).value();
    ASSERT_EQ(found.has_value(), c.ban.has_value()) << c.name << ' ' << c.now;
    ASSERT_EQ(direct.has_value(), c.ban.has_value()) << c.name << ' ' << c.now;
    if (c.ban) {
      EXPECT_EQ(found->id, blob_of(account_id(*c.ban)));
      EXPECT_EQ(found->id, direct->id);
    }
  }
}

TEST_F(BanStore, LinkSnapshotAndInMemoryMatch) {
  ASSERT_TRUE(add_ban(database_, ban(1, "a", std::nullopt)));
  ASSERT_TRUE(add_ban(database_, ban(2, "b", std::nullopt)));
  ASSERT_TRUE(add_ban(database_, ban(3, "c", std::nullopt)));
  EXPECT_EQ(list_link_ban_snapshot(database_, 2, 0).error().kind, PersistenceErrorKind::InvalidSchema);
  auto snapshot = list_link_ban_snapshot(database_, 3, 0);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 3u);
  EXPECT_EQ(snapshot->front().username, "a");
  EXPECT_EQ(snapshot->front().ip_address, "*");

  std::vector<LinkedBanRecord> records = {
      {"", "", "", "Old", std::nullopt, 1, 5, 0, 0},             // expired at 10
      {"", "", "", std::nullopt, "2001:DB8::/64", 1, -1, 0, 0},  // negative expiry: skipped
      {"", "", "", std::nullopt, "2001:DB8::/64", 1, 0, 0, 0},
  };
  auto hit = find_active_ban_in_snapshot(records, "x", "2001:db8::7", 10);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ip_address, "2001:db8::/64");
  EXPECT_EQ(hit->username, "*");
  EXPECT_EQ(hit->admin, "?");
  EXPECT_EQ(hit->reason, "n/a");
  EXPECT_FALSE(find_active_ban_in_snapshot(records, "old", "1.1.1.1", 10));
  EXPECT_TRUE(find_active_ban_in_snapshot(records, "old", "1.1.1.1", 5));
}

TEST_F(BanStore, PagedList) {
  for (std::uint8_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(add_ban(database_, ban(i, "al" + std::to_string(i), std::nullopt, i == 4 ? 10 : 0)));
  }
  exec(
      "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) VALUES (zeroblob(16), NULL, "
      "'1.2.3.4', 't', 'r')");
  auto all = search_bans_page(database_, std::nullopt, 10, std::nullopt, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 4);  // the expired one is left out, the link-less one counts
  EXPECT_EQ(all->items.size(), 4u);
  EXPECT_TRUE(all->revision.starts_with("bans:"));
  auto first = search_bans_page(database_, std::nullopt, 1, "al*", 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 3);
  ASSERT_EQ(first->items.size(), 2u);  // limit + 1
  auto next = search_bans_page(database_, first->items[0].row.id_hex, 1, "al*", 100);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->items[0].row.id_hex, first->items[1].row.id_hex);
  EXPECT_EQ(search_bans_page(database_, std::nullopt, 10, "Al[x]*", 100)->total, 0);
}

}  // namespace
}  // namespace brellix::persistence
