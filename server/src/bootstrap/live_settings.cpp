#include "bootstrap/live_settings.h"

#include <algorithm>
#include <utility>

#include "bootstrap/command_wiring.h"
#include "features/command/runtime_steps.h"
#include "guild/guild_service.h"
#include "persistence/accounts/account_names.h"

namespace brellix::bootstrap {

void apply_live_settings(const LiveSettingsTargets& targets, const settings::OpenNapSettings& settings) {
  // A name the login identity frames cannot carry keeps the one in use.
  if (targets.identity) {
    const std::uint64_t max_payload = std::clamp<std::uint64_t>(settings.max_payload, 1, 65'535);
    (void)features::set_runtime_server_name(*targets.identity, settings.server_fqdn, max_payload);
  }
  if (targets.server_speed_identity) {
    // The name in use, which a refused name leaves as it was.
    targets.server_speed_identity->name.send(targets.identity ? targets.identity->name() : settings.server_fqdn);
    targets.server_speed_identity->speed.send(settings.console_speed);
  }
  if (targets.guild) {
    auto identity = guild::local_guild_identity_of(settings.server_fqdn, settings.display_name);
    targets.guild->set_local_guild_identity(std::move(identity.server_name), std::move(identity.abbreviation));
  }
  persistence::set_wide_name_mode(settings.allow_two_byte_username);
  if (targets.remember_recent_addresses) {
    targets.remember_recent_addresses->store(settings.reconnect_cooldown_enabled, std::memory_order_release);
  }
  if (targets.user_id_blacklist_enabled) {
    targets.user_id_blacklist_enabled->store(settings.user_id_blacklist_enabled, std::memory_order_release);
  }
  if (targets.prevent_shouting) targets.prevent_shouting->store(settings.prevent_shouting, std::memory_order_release);
  if (targets.block_allow_share) targets.block_allow_share->store(settings.block_allow_share, std::memory_order_release);
  if (targets.block_allow_share_admins) {
    targets.block_allow_share_admins->store(settings.block_allow_share_admins, std::memory_order_release);
  }
  if (targets.filename_blocklist_enabled) {
    targets.filename_blocklist_enabled->store(settings.filename_blocklist_enabled, std::memory_order_release);
  }
  if (targets.allow_register) targets.allow_register->store(settings.allow_register, std::memory_order_release);
  if (targets.list_all_for_users) {
    targets.list_all_for_users->store(settings.listall_for_users, std::memory_order_release);
  }
  if (targets.max_ignore_list_entries) {
    targets.max_ignore_list_entries->store(settings.max_ignore_list_entries, std::memory_order_release);
  }
  if (targets.max_hotlist_entries) {
    targets.max_hotlist_entries->store(settings.max_hotlist_entries, std::memory_order_release);
  }
}

void link_operator_notices(settings::OpenNapSettingsControl& control, std::shared_ptr<std::atomic<bool>> switch_cell) {
  auto link = control.operator_notice_link.lock();
  if (!link || !switch_cell) return;
  **link = [cell = std::move(switch_cell)](bool announce) { cell->store(announce, std::memory_order_release); };
}

}  // namespace brellix::bootstrap
