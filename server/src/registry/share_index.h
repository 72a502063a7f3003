// The share store as the registry reads it: the share counts of sessions and
// the sessions of a user that share one file, under the registry's session
// keys. Given to the registry at its construction (RegistryOptions); each
// answer is nothing when the share store could not be read (it has logged
// why). Blocking (a pooled reader connection per call), called without any
// registry lock held; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/session_key.h"
#include "shares/share_identity.h"
#include "shares/share_store.h"

namespace brellix::registry {

// A terminal's key as the share store keys its session, and back.
SessionKey session_key_of(const shares::ShareSessionIdentity& identity);
shares::ShareSessionIdentity share_identity_of(const SessionKey& key);

class ShareIndex {
 public:
  explicit ShareIndex(shares::ShareStore store) : store_(std::move(store)) {}

  // Share count per key the store knows, in the order asked; `keys` sorted,
  // without duplicates, so that the store walks its table forwards.
  std::optional<std::vector<std::pair<SessionKey, std::uint64_t>>> read_share_counts_of_keys(
      const std::vector<SessionKey>& keys) const;
  // The user's sessions that share a file of exactly that name; a failed
  // read writes "BRELLIX_SHARE_HOLDERS_DEGRADED read-share-holders
  // error_id=<id>".
  std::optional<std::vector<SessionKey>> read_share_holders(std::string_view name_key,
                                                            std::string_view file_name) const;

 private:
  shares::ShareStore store_;
};

}  // namespace brellix::registry
