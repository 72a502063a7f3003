#include "registry/registry_error.h"

#include <array>
#include <utility>

namespace brellix::registry {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTexts{{
    {"UsernameUnavailable", "username is already reserved or online"},
    {"SessionIdInUse", "session id is already registered"},
    {"ReservationNotFound", "session reservation was not found"},
    {"AlreadyCommitted", "session reservation was already committed"},
    {"IdentityUsernameMismatch", "committed identity does not match the reserved username key"},
    {"GenerationExhausted", "session generation space is exhausted"},
    {"LockPoisoned", "session registry lock is poisoned"},
    {"MembershipCleanupFailed", "channel membership cleanup failed"},
    {"SnapshotLimitExceeded", "session snapshot exceeds the configured limit"},
    {"TransferCountersUnavailable", "session transfer counters have not been observed"},
    {"CleanupInProgress", "session cleanup is already in progress"},
    {"TransferPersistenceFailed", "session transfer counters could not be persisted"},
    {"CleanupWorkerUnavailable", "session cleanup retry worker is unavailable"},
    {"LifecycleBackpressure", "session lifecycle event capacity is unavailable"},
    {"ConnectionLimitReached", "source IP connection limit reached"},
    {"NewLoginRateLimitReached", "new login rate limit reached"},
}};

}  // namespace

std::string_view describe(SessionRegistryError error) { return kTexts[static_cast<std::size_t>(error)].second; }

std::string_view debug_name(SessionRegistryError error) { return kTexts[static_cast<std::size_t>(error)].first; }

}  // namespace brellix::registry
