// Share counts and share holders through the share index: a user's count is
// the total over every terminal of the user, and a transfer request to a
// user with several terminals goes to one that holds the file. The registry
// lock is held only while the keys are gathered; the share index is asked
// afterwards. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/session_registry.h"

namespace brellix::registry {

using ShareCountMap = std::unordered_map<SessionKey, std::uint64_t, KeyedHash>;

// One element per distinct key: the total over the key's user; nothing
// without a share index or when it could not answer.
std::optional<ShareCountMap> read_share_counts(SessionRegistry& registry, const std::vector<SessionKey>& keys);

// The terminal's count from the share index (0 when there is none or it
// could not answer); absent for an unknown or reserved terminal or a
// poisoned lock.
std::optional<std::uint64_t> session_share_count(SessionRegistry& registry, const SessionKey& key);

// The key_copy of every committed terminal of the key's user when the key is
// one of them; otherwise the key alone. The locked form.
std::vector<SessionKey> share_keys_of_user(SessionRegistry& registry, const SessionKey& key);

// The terminal a transfer request goes to: among the user's live terminals
// those holding the file (all when none does), then by data port.
RegistryResult<std::optional<SessionSnapshot>> pick_transfer_terminal(SessionRegistry& registry,
                                                                      std::string_view name_key,
                                                                      std::string_view file_name,
                                                                      bool prefer_port_zero);

}  // namespace brellix::registry
