#include "registry/ban_expiry.h"

#include "registry/event_lines.h"
#include "texts/message_renderers.h"

namespace brellix::registry {

std::uint64_t ban_notice_category(std::string_view admin) {
  constexpr std::string_view kPrefix = "server:";
  if (admin.size() < kPrefix.size()) return kModeMban;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = admin[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return kModeMban;
  }
  return kModeSban;
}

void announce_removed_bans(const BanExpiryContext& context, const std::vector<BanRow>& removed,
                           std::uint64_t now_unix) {
  for (const auto& ban : removed) {
    std::string target = ban.user_pattern + "!" + ban.address_pattern;
    std::uint64_t elapsed = ban.banned_at >= 0 && now_unix > static_cast<std::uint64_t>(ban.banned_at)
                                ? now_unix - static_cast<std::uint64_t>(ban.banned_at)
                                : 0;
    std::string text =
        texts::render_ban_expired_wallop(context.locale, context.server_name, target, ban.reason, elapsed);
    auto action = observability::new_admin_action(observability::NoticeKind::BanExpire,
                                                  observability::NoticeSourceKind::Server, context.server_name, target);
    if (context.notify) context.notify(ban_notice_category(ban.admin), std::move(text), std::move(action));
  }
}

// kept alive by: the caller, which holds the login service and awaits this call
runtime::Awaitable<void> lift_expired_ban(LoginAuth& auth, BanExpiryContext context, std::uint64_t now_unix) {
  auto removed = co_await auth.remove_expired_bans(now_unix);
  if (!removed) {
    write_event_line_formatted("OPENNAP_BAN_EXPIRY_DEGRADED {}", "persistence");
    co_return;
  }
  announce_removed_bans(context, *removed, now_unix);
}

}  // namespace brellix::registry
