// Voice and operator changes that linked servers relay for a registered
// channel: the target name is resolved to a local user first, else a remote
// user, and the channel store change runs while the admission lock keeps
// logins and link ownership changes out. Blocking (the store writes the
// main database): run it on the blocking pool.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "registry/relay_helpers.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"

namespace brellix::registry {

struct RelayedTargetUnknown {};
struct RelayedRegistryUnavailable {};

template <typename Result>
using RelayedChannelOutcome = std::variant<Result, RelayedTargetUnknown, RelayedRegistryUnavailable>;

// `change(channel, display_name, remote_member)` is the channel store's
// voice or operator change (with its on/off byte bound by the caller).
template <typename Change>
auto run_relayed_channel_change(SessionRegistry& registry, RemoteUserTable& remote_users, std::string_view channel,
                                std::string_view target, Change&& change)
    -> RelayedChannelOutcome<decltype(change(channel, std::string_view(), false))> {
  auto admission = registry.admission_lock()->lock();
  if (!admission) return RelayedRegistryUnavailable{};
  auto local = registry.snapshot_session_by_name(name_key(target));
  if (!local) return RelayedRegistryUnavailable{};
  if (*local) return change(channel, std::string_view((*local)->identity().nick), false);
  auto remote = remote_users.lookup_remote_user_with_channels(target);
  if (!remote) return RelayedRegistryUnavailable{};
  if (!*remote) return RelayedTargetUnknown{};
  bool member = list_contains_valid_name(&(*remote)->channels, channel);
  return change(channel, std::string_view((*remote)->record.nick), member);
}

}  // namespace brellix::registry
