#include "features/administration/management_backend.h"

#include "persistence/restore_upload.h"

#include <algorithm>
#include <utility>

#include "channels/wire_texts.h"
#include "features/command/category_notices.h"
#include "features/moderation/moderation.h"
#include "observability/admin_action.h"
#include "observability/recorders.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/friends.h"
#include "persistence/staged_restore.h"
#include "registry/peer_address.h"
#include "registry/session_key.h"
#include "registry/session_registry.h"

namespace brellix::features {

namespace {

namespace backup = persistence::backup_restore;

ManagementCode code_of(const persistence::PersistenceError& error) {
  return error.is(persistence::PersistenceErrorKind::AccountNotFound) ? ManagementCode::NotFound
                                                                      : ManagementCode::StoreFailed;
}

}  // namespace

ManagementAnswer<ManagementPage<persistence::RegisteredUserItem>> ManagementBackend::list_registered_users(
    const ManagementPageRequest& request) const {
  if (!parts_.runtime.database) return std::unexpected(ManagementCode::StoreFailed);
  persistence::RegisteredUsersPageRequest query{request.filter, request.cursor, request.page_size, request.sort};
  auto page = persistence::list_registered_users_page(*parts_.runtime.database, query);
  if (!page) return std::unexpected(ManagementCode::StoreFailed);
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(page->total, 0));
  auto checked = page_of_rows(std::move(page->items), request.page_size, std::move(page->revision),
                              request.expected_revision,
                              [](const persistence::RegisteredUserItem& row) { return row.cursor; });
  if (checked) checked->total = total;
  return checked;
}

ManagementAnswer<ManagementPage<persistence::BanListItem>> ManagementBackend::list_bans(
    const ManagementPageRequest& request, std::uint64_t now) const {
  if (!parts_.runtime.database) return std::unexpected(ManagementCode::StoreFailed);
  std::optional<std::string_view> cursor, filter;
  if (request.cursor) cursor = *request.cursor;
  if (request.filter) filter = *request.filter;
  auto page = persistence::search_bans_page(*parts_.runtime.database, cursor, request.page_size, filter, now);
  if (!page) return std::unexpected(ManagementCode::StoreFailed);
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(page->total, 0));
  auto checked = page_of_rows(std::move(page->items), request.page_size, std::move(page->revision),
                              request.expected_revision,
                              // The ban query pages by the upper-case hex of the id.
                              [](const persistence::BanListItem& row) { return row.row.id_hex; });
  if (checked) checked->total = total;
  return checked;
}

ManagementAnswer<ManagementPage<channels::ChannelPageEntry>> ManagementBackend::list_channels(
    const ManagementPageRequest& request) const {
  std::optional<std::string_view> cursor;
  if (request.cursor) cursor = *request.cursor;
  // The live page is already cut to the page size with its own next cursor.
  auto page = channels::list_channel_page(parts_.channels.channel, cursor, request.page_size);
  if (!page) return std::unexpected(ManagementCode::StoreFailed);
  auto checked = page_of_rows(std::move(page->entries), request.page_size, std::to_string(page->generation),
                              request.expected_revision,
                              [](const channels::ChannelPageEntry& row) { return row.name; });
  if (checked) {
    checked->next_cursor = std::move(page->next_cursor);
    checked->total = page->channel_count;
  }
  return checked;
}

ManagementAnswer<std::string> ManagementBackend::registered_user_name(persistence::AccountId user_id) const {
  if (!parts_.runtime.database) return std::unexpected(ManagementCode::StoreFailed);
  auto name = persistence::registered_username_by_id(*parts_.runtime.database, user_id);
  if (!name) return std::unexpected(code_of(name.error()));
  if (!*name) return std::unexpected(ManagementCode::NotFound);
  return std::move(**name);
}

ManagementAnswer<OnlineUserSummary> ManagementBackend::online_user_summary(std::string_view nick) const {
  if (!parts_.runtime.registry) return std::unexpected(ManagementCode::StoreFailed);
  auto snapshot = parts_.runtime.registry->snapshot_session_by_name(registry::name_key(nick));
  if (!snapshot) return std::unexpected(ManagementCode::StoreFailed);
  if (!*snapshot) return std::unexpected(ManagementCode::NotFound);
  const auto& session = **snapshot;
  const auto& identity = session.identity();
  OnlineUserSummary summary;
  summary.nick = identity.nick;
  summary.level = identity.level;
  summary.client_info = identity.client_info;
  summary.address = session.peer_address.text();
  summary.data_port = identity.data_port;
  summary.login_time = session.login_time;
  summary.link_speed = identity.link_speed;
  summary.cloaked = identity.cloaked;
  summary.muzzled = identity.muzzled;
  summary.registered = identity.account_id.has_value();
  return summary;
}

ManagementAnswer<bool> ManagementBackend::toggle_cloak(persistence::AccountId user_id) const {
  auto name = registered_user_name(user_id);
  if (!name) return std::unexpected(name.error());
  const auto& database = *parts_.runtime.database;
  auto account = persistence::find_registered_user_by_key(database, persistence::derive_username_key(*name));
  if (!account) return std::unexpected(ManagementCode::StoreFailed);
  if (!*account) return std::unexpected(ManagementCode::NotFound);
  if ((*account)->level < registry::kLevelModerator) return std::unexpected(ManagementCode::NotAllowed);

  if (!parts_.runtime.registry) return std::unexpected(ManagementCode::StoreFailed);
  auto live = parts_.runtime.registry->snapshot_session_by_name(registry::name_key(*name));
  if (!live) return std::unexpected(ManagementCode::StoreFailed);
  bool cloaked = ((*account)->state_bits & persistence::kCloakedBit) == 0;
  if (*live) {
    if (!parts_.console_active->load(std::memory_order_acquire) || features::read_console_name(parts_.runtime).empty()) {
      return std::unexpected(ManagementCode::StoreFailed);
    }
    switch (features::cloak_user(parts_.runtime, parts_.executor, *name)) {
      case features::CloakResult::Cloaked: cloaked = true; break;
      case features::CloakResult::Uncloaked: cloaked = false; break;
      case features::CloakResult::NotOnline: return std::unexpected(ManagementCode::NotFound);
      case features::CloakResult::Refused: return std::unexpected(ManagementCode::NotAllowed);
      case features::CloakResult::RegistryFailed: return std::unexpected(ManagementCode::StoreFailed);
    }
  }
  if (!persistence::set_cloak_state(database, user_id, cloaked)) return std::unexpected(ManagementCode::StoreFailed);
  return cloaked;
}

ManagementAnswer<bool> ManagementBackend::set_friend(persistence::AccountId user_id, bool is_friend,
                                                     std::string_view actor) const {
  auto name = registered_user_name(user_id);
  if (!name) return std::unexpected(name.error());
  auto changed = persistence::set_friend_account(*parts_.runtime.database, user_id, is_friend);
  if (!changed) return std::unexpected(code_of(changed.error()));
  std::string shown_actor(actor);
  if (parts_.console_active->load(std::memory_order_acquire)) {
    if (auto console = features::read_console_name(parts_.runtime); !console.empty()) shown_actor = std::move(console);
  }
  if (*changed) features::send_friend_change_notice(parts_.runtime, shown_actor, *name, is_friend);
  return *changed;
}

std::expected<std::string, channels::ChannelAdminError> ManagementBackend::save_channel(
    const channels::ChannelDefinitionRequest& request, bool create) const {
  return channels::save_channel_definition(parts_.channels, request, create);
}

std::expected<std::string, channels::ChannelAdminError> ManagementBackend::delete_channel(
    std::string_view channel) const {
  return channels::delete_channel_definition(parts_.channels, channel);
}

channels::MembershipResult<std::string> ManagementBackend::set_channel_motd(std::string_view channel,
                                                                          std::string_view motd) const {
  return channels::set_channel_motd(parts_.channels, channel, motd);
}

}  // namespace brellix::features
