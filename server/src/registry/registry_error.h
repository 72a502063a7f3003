// The session registry's errors, in their fixed order, each with its fixed
// English text. Refusals that are ordinary answers (not found, unchanged)
// are outcome values of the operations, not errors.
#pragma once

#include <cstdint>
#include <string_view>

namespace brellix::registry {

enum class SessionRegistryError : std::uint8_t {
  UsernameUnavailable,
  SessionIdInUse,
  ReservationNotFound,
  AlreadyCommitted,
  IdentityUsernameMismatch,
  GenerationExhausted,
  LockPoisoned,
  MembershipCleanupFailed,
  SnapshotLimitExceeded,
  TransferCountersUnavailable,
  CleanupInProgress,
  TransferPersistenceFailed,
  CleanupWorkerUnavailable,
  LifecycleBackpressure,
  ConnectionLimitReached,
  NewLoginRateLimitReached,
};

// "username is already reserved or online", ...
std::string_view describe(SessionRegistryError error);
// The variant's name, e.g. "LockPoisoned".
std::string_view debug_name(SessionRegistryError error);

}  // namespace brellix::registry
