#include "listener/variant_names.h"

#include <gtest/gtest.h>

#include "registry/registry_error.h"

namespace brellix::listener {
namespace {

TEST(VariantNames, PersistenceErrorsPrintTheirNamesAndData) {
  using K = persistence::PersistenceErrorKind;
  const std::pair<K, std::string_view> plain[] = {
      {K::InvalidAccountInput, "InvalidAccountInput"}, {K::InvalidPassword, "InvalidPassword"},
      {K::PasswordHash, "PasswordHash"},               {K::InvalidStoredAccount, "InvalidStoredAccount"},
      {K::InvalidWallopPreference, "InvalidWallopPreference"}, {K::InvalidSchema, "InvalidSchema"},
      {K::AccountNotFound, "AccountNotFound"},         {K::BanAlreadyExists, "BanAlreadyExists"},
      {K::InvalidStoredSecret, "InvalidStoredSecret"}, {K::Encryption, "Encryption"},
      {K::InvalidCiphertext, "InvalidCiphertext"},     {K::SyncDeadlineExceeded, "SyncDeadlineExceeded"},
      {K::AuthRevisionClockExhausted, "AuthRevisionClockExhausted"}, {K::PointInitialization, "PointInitialization"},
  };
  for (auto [kind, name] : plain) EXPECT_EQ(debug_text(persistence::PersistenceError::of(kind)), name);
  EXPECT_EQ(debug_text(persistence::PersistenceError::pragma_mismatch("journal_mode", "wal", "delete")),
            "PragmaMismatch { setting: \"journal_mode\", expected: \"wal\", actual: \"delete\" }");
  EXPECT_EQ(debug_text(persistence::PersistenceError::unsupported_migration(66)), "UnsupportedMigration(66)");
  EXPECT_EQ(debug_text(persistence::PersistenceError::import_target_not_empty(3)), "ImportTargetNotEmpty { users: 3 }");
  EXPECT_EQ(debug_text(persistence::PersistenceError::of(K::Storage)).rfind("Storage(\"", 0), 0u);
}

TEST(VariantNames, SessionRegistryErrorsKeepTheirOrder) {
  constexpr std::string_view kNames[] = {
      "UsernameUnavailable",   "SessionIdInUse",           "ReservationNotFound",       "AlreadyCommitted",
      "IdentityUsernameMismatch", "GenerationExhausted",   "LockPoisoned",              "MembershipCleanupFailed",
      "SnapshotLimitExceeded", "TransferCountersUnavailable", "CleanupInProgress",      "TransferPersistenceFailed",
      "CleanupWorkerUnavailable", "LifecycleBackpressure", "ConnectionLimitReached",    "NewLoginRateLimitReached",
  };
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    EXPECT_EQ(registry::debug_name(static_cast<registry::SessionRegistryError>(i)), kNames[i]) << i;
  }
}

}  // namespace
}  // namespace brellix::listener
