// The ban-expiry pass: deletes every ban whose expiry has passed, in one
// store transaction, and for each one tells the operators who follow ban
// notices (SBAN for bans set by a server, MBAN otherwise) with an admin
// action record. Failures end in an event line; the bans then stay for the
// next pass. Runs on a worker task; the store call runs on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/admin_action.h"
#include "registry/login_auth.h"
#include "settings/settings_enums.h"

namespace brellix::registry {

struct BanExpiryContext {
  std::string server_name;
  settings::ProtocolLocale locale = settings::ProtocolLocale::En;
  // The privileged target notice of the command effects: the text goes to
  // every session whose user mode includes the category bit, and the admin
  // action is recorded.
  std::function<void(std::uint64_t category, std::string text, observability::AdminActionRecord action)> notify;
};

inline constexpr std::uint64_t kModeMban = 0x10;
inline constexpr std::uint64_t kModeSban = 0x40;

// SBAN when the admin text begins with "server:" in any letter case.
std::uint64_t ban_notice_category(std::string_view admin);

// The notices of bans already removed, one per ban in the order given.
void announce_removed_bans(const BanExpiryContext& context, const std::vector<BanRow>& removed,
                           std::uint64_t now_unix);

// kept alive by: the caller, which holds the login service and awaits this call
runtime::Awaitable<void> lift_expired_ban(LoginAuth& auth, BanExpiryContext context, std::uint64_t now_unix);

}  // namespace brellix::registry
