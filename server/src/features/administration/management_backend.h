// The administration's window on the running service: the paged lists of
// registered users, bans and live channels with their revision check, the
// lookups of registered and online users, the cloak and friend changes made
// from the administration page and the channel-list forwarders. Every failure is one answer code; a store's error text is
// dropped here.
//
// The synchronous operations block briefly on the database and the
// registries' locks: call them from the administration request's task (or
// the blocking pool).
// The object holds only shared handles; one instance serves every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "channels/channel_operations.h"
#include "channels/channel_views.h"
#include "features/administration/management_paging.h"
#include "features/command/command_runtime.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/list_rows.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/user_listing.h"
#include "persistence/backup_generations.h"
#include "persistence/backup_routes.h"
#include "runtime/scheduler.h"

namespace brellix::features {

struct ManagementPageRequest {
  std::optional<std::string> cursor;
  std::uint16_t page_size = 0;
  std::optional<std::string> filter;
  std::optional<persistence::RegisteredUsersSort> sort;  // registered users only
  std::optional<std::string> expected_revision;
};

template <typename Row>
using ManagementAnswer = std::expected<Row, ManagementCode>;

struct OnlineUserSummary {
  std::string nick;
  registry::UserLevel level = 0;
  std::string client_info;
  std::string address;
  std::uint16_t data_port = 0;
  std::uint64_t login_time = 0;
  std::uint8_t link_speed = 0;
  bool cloaked = false;
  bool muzzled = false;
  bool registered = false;
};

struct ManagementBackendParts {
  // Database, session registry, egress, settings (console name), operation
  // log and locale; also the identity under which console changes run.
  features::CommandRuntime runtime;
  channels::ChannelListContext channels;
  // Where the cloak's follow-up relays run.
  boost::asio::any_io_executor executor;
  // Set while the operator console's session is up.
  std::shared_ptr<const std::atomic<bool>> console_active = std::make_shared<std::atomic<bool>>(false);
};

class ManagementBackend {
 public:
  explicit ManagementBackend(ManagementBackendParts parts) : parts_(std::move(parts)) {}

  ManagementAnswer<ManagementPage<persistence::RegisteredUserItem>> list_registered_users(
      const ManagementPageRequest& request) const;
  // Filters by name; bans that have expired by `now` are left out.
  ManagementAnswer<ManagementPage<persistence::BanListItem>> list_bans(const ManagementPageRequest& request,
                                                                      std::uint64_t now) const;
  // The revision is the live registry's generation in decimal.
  ManagementAnswer<ManagementPage<channels::ChannelPageEntry>> list_channels(const ManagementPageRequest& request) const;

  ManagementAnswer<std::string> registered_user_name(persistence::AccountId user_id) const;
  // NotFound when nobody of that name is online, StoreFailed for a failed
  // registry.
  ManagementAnswer<OnlineUserSummary> online_user_summary(std::string_view nick) const;

  // The new cloak state. An online user is toggled as the console user,
  // then the state is stored; an offline one has only the stored bit
  // flipped. NotAllowed below moderator.
  ManagementAnswer<bool> toggle_cloak(persistence::AccountId user_id) const;
  // Whether the friend mark changed; when it did, operators taking friend
  // notices are told, by the console's name while the console is up, else
  // by `actor`.
  ManagementAnswer<bool> set_friend(persistence::AccountId user_id, bool is_friend, std::string_view actor) const;

  // Forwarded unchanged to the channel list.
  std::expected<std::string, channels::ChannelAdminError> save_channel(
      const channels::ChannelDefinitionRequest& request, bool create) const;
  std::expected<std::string, channels::ChannelAdminError> delete_channel(std::string_view channel) const;
  channels::MembershipResult<std::string> set_channel_motd(std::string_view channel, std::string_view motd) const;

  // The configured maximum frame payload of the service.
  std::uint64_t payload_limit() const { return parts_.channels.max_payload; }
  // What the service was built over, for the administration's own reads
  // (level names, the session registry).
  const ManagementBackendParts& parts() const { return parts_; }

 private:
  ManagementBackendParts parts_;
};

}  // namespace brellix::features
