// What of the running OpenNap service follows the published settings beyond
// the settings control's own cells: the server name that commands and the
// login greeting use, the process-wide account-name mode, the reconnect
// cooldown's memory of recent addresses, the switches of the user-id
// blacklist, the shouting filter and the filename block list, the shared
// file notes of ">admin blocked", the ignore
// list and hotlist limits, the server's own name and speed as the
// link-speed query answers them, the local
// guild identity (server name and abbreviation), and the operator-notice
// switch. The bootstrap points the control's snapshot
// and operator-notice links here once the command side is wired.
// Thread-safety: the targets are atomics or lock for themselves; the links
// run on the saving thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "features/command/command_runtime.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/settings_control.h"

namespace brellix::guild {
class GuildService;
}

namespace brellix::bootstrap {

struct ServerSpeedIdentity;

struct LiveSettingsTargets {
  std::shared_ptr<features::ServerIdentityCell> identity;
  std::shared_ptr<std::atomic<bool>> remember_recent_addresses;
  std::shared_ptr<std::atomic<bool>> user_id_blacklist_enabled;
  std::shared_ptr<std::atomic<bool>> prevent_shouting;
  std::shared_ptr<std::atomic<bool>> filename_blocklist_enabled;
  std::shared_ptr<guild::GuildService> guild;
  std::shared_ptr<std::atomic<bool>> allow_register = nullptr;
  std::shared_ptr<std::atomic<bool>> list_all_for_users = nullptr;
  std::shared_ptr<std::atomic<std::uint16_t>> max_ignore_list_entries = nullptr;
  std::shared_ptr<std::atomic<std::uint16_t>> max_hotlist_entries = nullptr;
  // The name and speed the link-speed query answers for the server itself.
  std::shared_ptr<ServerSpeedIdentity> server_speed_identity = nullptr;
  // `blockAllowShare` and `blockAllowShareAdmins` as ">admin blocked" reads them.
  std::shared_ptr<std::atomic<bool>> block_allow_share = nullptr;
  std::shared_ptr<std::atomic<bool>> block_allow_share_admins = nullptr;
};

// Copies the saved values into every target that is present, and sets the
// process-wide name mode from `allowTwoByteUsername`.
void apply_live_settings(const LiveSettingsTargets& targets, const settings::OpenNapSettings& settings);

// The operator-notice link stores the saved `wallopServerBans` into the
// switch that the ban announcements read.
void link_operator_notices(settings::OpenNapSettingsControl& control, std::shared_ptr<std::atomic<bool>> switch_cell);

}  // namespace brellix::bootstrap
