// The users a channel operation asks about (the voice change and the drop):
// the sessions online here, by the session registry, and the users of
// linked servers, by the remote-user table, each found by lower-cased name
// key; and the lock that orders changes of who owns a name.
// Any thread: the registry and the table lock for themselves; the ownership
// lock is taken before the channel store lock (channels/channel_operations.h).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "channels/channel_registry.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::registry {
class RemoteUserTable;
class SessionRegistry;
}  // namespace brellix::registry

namespace brellix::channels {

// A mutex that guards no data; only its order matters.
using OrderingLock = runtime::PoisonableMutex<std::monostate>;

class ChannelUserDirectory {
 public:
  struct KnownUser {
    std::string name;  // as the session or the remote record holds it
    UserLevel level = 0;
  };
  // `remote_users`: none while no link runs (nobody is remote).
  ChannelUserDirectory(std::shared_ptr<registry::SessionRegistry> registry,
                       std::shared_ptr<registry::RemoteUserTable> remote_users,
                       std::shared_ptr<OrderingLock> ownership);

  // None when not online; an error when a lock is poisoned.
  std::expected<std::optional<KnownUser>, ChannelMembershipError> local_user(std::string_view name_key) const;
  // The level as the linked server reported it, capped at 5.
  std::expected<std::optional<KnownUser>, ChannelMembershipError> remote_user(std::string_view name_key) const;
  // Removes the channel from every remote user's channel list; false on
  // success, true on failure (an invalid name or a poisoned table).
  bool remove_remote_channel_memberships(std::string_view channel) const;
  OrderingLock& user_ownership_lock() const { return *ownership_; }

 private:
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
  std::shared_ptr<OrderingLock> ownership_;
};

}  // namespace brellix::channels
