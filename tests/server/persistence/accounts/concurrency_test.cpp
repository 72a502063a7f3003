// Writers racing on one database: the first application secret, one ban per
// key pair, one registration per name and the serialised revision clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "account_fixture.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/ban_store.h"

namespace brellix::persistence {
namespace {

using Concurrency = testing::AccountDatabaseTest;

template <typename Job>
void race(int threads, Job job) {
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      job(i);
    });
  }
  go.store(true);
  for (auto& worker : workers) worker.join();
}

TEST_F(Concurrency, FirstSecretIsCreatedOnce) {
  std::vector<std::vector<std::uint8_t>> sealed(6);
  race(6, [&](int i) {
    auto cipher = get_application_cipher(database_);
    ASSERT_TRUE(cipher);
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    sealed[i] = encrypt_with_application_secret(*cipher, std::span(&byte, 1)).value();
  });
  EXPECT_EQ(int_of("SELECT count(*) FROM application_secrets"), 1);
  auto cipher = get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(decrypt_with_application_secret(*cipher, sealed[i]).value(),
              std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
}

TEST_F(Concurrency, OneBanAndOneAccountPerKey) {
  std::atomic<int> bans{0};
  std::atomic<int> duplicates{0};
  std::atomic<int> registered{0};
  std::atomic<int> taken{0};
  race(6, [&](int i) {
    NewBan ban;
    ban.id = testing::blob_of(testing::account_id(static_cast<std::uint8_t>(i)));
    ban.username = "Spammer";
    ban.banned_at_utc = "t";
    ban.reason = "r";
    auto added = add_ban(database_, ban);
    if (added) {
      ++bans;
    } else if (added.error().kind == PersistenceErrorKind::BanAlreadyExists) {
      ++duplicates;
    }
    auto written = register_account(database_, request("Racer", "pw", static_cast<std::uint8_t>(i)));
    if (written) {
      ++registered;
    } else if (written.error().kind == PersistenceErrorKind::AccountNotFound) {
      ++taken;
    }
  });
  EXPECT_EQ(bans.load(), 1);
  EXPECT_EQ(duplicates.load(), 5);
  EXPECT_EQ(registered.load(), 1);
  EXPECT_EQ(taken.load(), 5);
  EXPECT_EQ(database_.auth_revision_clock->value.load(), 12u);  // six guarded writes, two steps each
}

}  // namespace
}  // namespace brellix::persistence
