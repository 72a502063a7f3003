// New password hashes, the no-password test of encoded accounts and the
// administrator credential rules.
#include "persistence/accounts/passwords.h"

#include <gtest/gtest.h>

#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/credential_encoding.h"

namespace brellix::persistence {
namespace {

TEST(Passwords, FreshSaltEachHash) {
  auto first = hash_password("secret");
  auto second = hash_password("secret");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
  EXPECT_NE(*first, *second);
  // 22 salt characters and 43 hash characters after the parameters.
  EXPECT_EQ(first->size(), std::string_view("$argon2id$v=19$m=19456,t=2,p=1$").size() + 22 + 1 + 43);
  EXPECT_EQ(verify_password_hash(*first, "secret"), true);
  EXPECT_EQ(verify_password_hash(*second, "secret"), true);
  EXPECT_EQ(verify_password_hash(*first, "Secret"), false);
}

TEST(Passwords, EmptyEncodedPassword) {
  auto empty = hash_password(slavanap_encode_password(""));
  auto other = hash_password(slavanap_encode_password("pw"));
  ASSERT_TRUE(empty && other);
  EXPECT_EQ(matches_empty_encoded_password(*empty, true), true);
  EXPECT_EQ(matches_empty_encoded_password(*empty, false), false);
  EXPECT_EQ(matches_empty_encoded_password(*other, true), false);
  EXPECT_EQ(matches_empty_encoded_password("not a phc string", false), false);
  auto broken = matches_empty_encoded_password("not a phc string", true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, PersistenceErrorKind::InvalidStoredAccount);
}

TEST(Passwords, AdminCredentialRules) {
  struct Case {
    std::string name;
    std::string password;
    std::optional<PersistenceErrorKind> error;
  };
  const Case cases[] = {
      {"admin", std::string(1024, 'p'), std::nullopt},
      {"管理者", "pässword", std::nullopt},
      {"admin", std::string(1025, 'p'), PersistenceErrorKind::InvalidPassword},
      {"admin", "", PersistenceErrorKind::InvalidPassword},
      {"admin", "a\tb", PersistenceErrorKind::InvalidPassword},
      {"admin", "a\u0085b", PersistenceErrorKind::InvalidPassword},
      {"admin",
       "a\x7f"
       "b",
       PersistenceErrorKind::InvalidPassword},
      {"ad min", "pw", PersistenceErrorKind::InvalidAccountInput},
      {"", "pw", PersistenceErrorKind::InvalidAccountInput},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_admin_credential(c.name, c.password);
    if (!c.error) {
      ASSERT_TRUE(prepared) << c.name;
      EXPECT_EQ(prepared->username, c.name);
      EXPECT_EQ(verify_password_hash(prepared->password_hash, c.password), true);
    } else {
      ASSERT_FALSE(prepared) << c.name << " / " << c.password.size();
      EXPECT_EQ(prepared.error().kind, *c.error) << c.name;
    }
  }
}

TEST(Passwords, WipeClearsTheBuffer) {
  std::string secret(64, 's');
  const char* data = secret.data();
  wipe_secret(secret);
  EXPECT_TRUE(secret.empty());
  // The capacity is kept, so the zeroed bytes are still ours to look at.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(data[i], '\0');
}

// A view lent out for a command outlives the holder here on purpose: it
// must read zeros, not the password.
TEST(Passwords, WipedPayloadZeroesEveryViewWhenItsHolderEnds) {
  protocol::SharedBytes lent;
  {
    WipedPayload payload("alice secret1 nomail 1");
    lent = payload.bytes();
    EXPECT_EQ(lent.view(), "alice secret1 nomail 1");
  }
  ASSERT_EQ(lent.size(), 22u);
  for (std::size_t i = 0; i < lent.size(); ++i) EXPECT_EQ(lent[i], 0) << i;
}

}  // namespace
}  // namespace brellix::persistence
