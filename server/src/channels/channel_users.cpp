#include "channels/channel_users.h"

#include <algorithm>
#include <utility>

#include "registry/remote_users.h"
#include "registry/session_registry.h"

namespace brellix::channels {

ChannelUserDirectory::ChannelUserDirectory(std::shared_ptr<registry::SessionRegistry> registry,
                                           std::shared_ptr<registry::RemoteUserTable> remote_users,
                                           std::shared_ptr<OrderingLock> ownership)
    : registry_(std::move(registry)), remote_users_(std::move(remote_users)), ownership_(std::move(ownership)) {}

std::expected<std::optional<ChannelUserDirectory::KnownUser>, ChannelMembershipError> ChannelUserDirectory::local_user(
    std::string_view name_key) const {
  auto found = registry_->snapshot_session_by_name(name_key);
  if (!found) return std::unexpected(ChannelMembershipError::LockPoisoned);
  if (!*found) return std::optional<KnownUser>{};
  return KnownUser{(*found)->identity().nick.str(), (*found)->identity().level};
}

std::expected<std::optional<ChannelUserDirectory::KnownUser>, ChannelMembershipError> ChannelUserDirectory::remote_user(
    std::string_view name_key) const {
  if (!remote_users_) return std::optional<KnownUser>{};
  auto found = remote_users_->lookup_remote_user(name_key);
  if (!found) return std::unexpected(ChannelMembershipError::LockPoisoned);
  if (!*found) return std::optional<KnownUser>{};
  return KnownUser{(*found)->nick, static_cast<UserLevel>(std::min<std::uint64_t>((*found)->level, 5))};
}

bool ChannelUserDirectory::remove_remote_channel_memberships(std::string_view channel) const {
  if (!remote_users_) return false;
  auto members = remote_users_->list_remote_channel_members(channel);
  if (!members) return true;
  bool failed = false;
  for (const auto& member : *members) {
    const auto result = remote_users_->set_remote_channel_membership(member.link_generation, member.nick, channel, false);
    failed = failed || result == 255;
  }
  return failed;
}

}  // namespace brellix::channels
