#include "features/login/access_rules.h"

#include <chrono>

#include "features/command/category_notices.h"
#include "features/command/wallops.h"
#include "features/command/bans.h"
#include "features/command/operation_steps.h"
#include "observability/event_line.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/registered_accounts.h"
#include "settings/store/address_pattern.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

constexpr std::uint64_t kReflectedBanSeconds = 604800;
constexpr std::string_view kReflectedReason = "access restriction rule";
constexpr std::uint32_t kCategorySban = 0x40;

settings::IpAddress as_ip(const registry::PeerAddress& peer) {
  auto address = peer.canonical();
  settings::IpAddress ip;
  ip.family = address.is_v6() ? settings::IpFamily::V6 : settings::IpFamily::V4;
  ip.bytes = address.bytes;
  return ip;
}

bool same_address(const registry::PeerAddress& a, const registry::PeerAddress& b) {
  return a.canonical() == b.canonical();
}

std::uint64_t unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

runtime::Awaitable<std::optional<std::vector<persistence::AccessRule>>> list_rules(CommandRuntime runtime) {
  std::optional<std::vector<persistence::AccessRule>> rules;
  if (runtime.login_auth) {
    auto job = [store = persistence::AccessRuleStore{runtime.access_rules}]()
        -> registry::StoreResult<std::vector<persistence::AccessRule>> {
      auto listed = persistence::list_access_rules(store);
      if (!listed) return std::unexpected(registry::StoreFailure{"access rules unavailable"});
      return std::move(*listed);
    };
    // One read of a small table on a pooled connection: on this thread when
    // a store permit is free.
    auto listed = co_await runtime.login_auth->run_quick_store_call(std::move(job));
    if (listed) rules = std::move(*listed);
  }
  co_return rules;
}

}  // namespace

std::vector<registry::PeerAddress> resolved_addresses(ResolvedAddressCache& cache, std::int64_t rule_id) {
  auto guard = cache.addresses.read();
  if (!guard) return {};
  auto it = (*guard)->find(rule_id);
  return it == (*guard)->end() ? std::vector<registry::PeerAddress>{} : it->second;
}

void store_resolved_addresses(ResolvedAddressCache& cache, std::int64_t rule_id,
                              std::vector<registry::PeerAddress> addresses) {
  auto guard = cache.addresses.write();
  if (!guard) return;
  (**guard)[rule_id] = std::move(addresses);
}

void prune_resolved_addresses(ResolvedAddressCache& cache, const std::vector<persistence::AccessRule>& rules) {
  auto guard = cache.addresses.write();
  if (!guard) return;
  std::erase_if(**guard, [&](const auto& entry) {
    return std::none_of(rules.begin(), rules.end(), [&](const auto& rule) { return rule.id == entry.first; });
  });
}

AccessRuleActions match_access_rules(const std::vector<persistence::AccessRule>& rules,
                                     const registry::PeerAddress& address, ResolvedAddressCache* cache) {
  AccessRuleActions actions;
  const auto ip = as_ip(address);
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    auto value = persistence::parse_access_rule_value(rule.value);
    if (!value) continue;
    bool matched = false;
    if (value->kind == persistence::AccessRuleKind::Hostname) {
      if (cache) {
        for (const auto& resolved : resolved_addresses(*cache, rule.id)) matched = matched || same_address(resolved, address);
      }
    } else {
      matched = settings::match_address_pattern(ip, value->text).value_or(false);
    }
    if (!matched) continue;
    switch (rule.action) {
      case persistence::AccessRuleAction::DenyAlways: actions.deny_always = true; break;
      case persistence::AccessRuleAction::DenyBadAuth: actions.deny_bad_auth = true; break;
      case persistence::AccessRuleAction::ClearConsent: actions.clear_consent = true; break;
      case persistence::AccessRuleAction::ReflectBan: actions.reflect_ban = true; break;
    }
  }
  return actions;
}

AccessRuleActions evaluate_listed_access_rules(const CommandRuntime& runtime,
                                               const std::optional<std::vector<persistence::AccessRule>>& rules,
                                               const registry::PeerAddress& address) {
  AccessRuleActions actions;
  if (!runtime.access_rules) return actions;
  if (!rules) {
    observability::write_event_line("BRELLIX_ACCESS_RULES_UNAVAILABLE denying-login");
    actions.deny_always = true;
  } else {
    actions = match_access_rules(*rules, address, runtime.resolved_rule_addresses.get());
  }
  return actions;
}

runtime::Awaitable<AccessRuleActions> evaluate_login_access_rules(CommandRuntime runtime,
                                                                  registry::PeerAddress address) {
  std::optional<std::vector<persistence::AccessRule>> rules;
  if (runtime.access_rules) rules = co_await list_rules(runtime);
  co_return evaluate_listed_access_rules(runtime, rules, address);
}

runtime::Awaitable<void> reflect_access_rule_bans(CommandRuntime runtime,
                                                  boost::asio::any_io_executor executor,
                                                  registry::PeerAddress address) {
  std::optional<std::vector<persistence::AccessRule>> rules;
  if (runtime.access_rules) {
    rules = co_await list_rules(runtime);
    if (!rules) observability::write_event_line("BRELLIX_ACCESS_BAN_REFLECT_DEGRADED rules-unavailable");
  }
  if (rules) {
    const auto now = unix_now();
    const std::string admin = "server: " + runtime.server_name;
    const std::string address_text = address.canonical().text();
    const std::string target = "*!" + address_text;
    for (const auto& rule : *rules) {
      if (rule.action != persistence::AccessRuleAction::ReflectBan) continue;
      if (!match_access_rules({rule}, address, runtime.resolved_rule_addresses.get()).reflect_ban) continue;
      persistence::NewBan ban;
      auto id = persistence::new_account_id();
      if (!id) continue;
      ban.id.assign(id->begin(), id->end());
      ban.ip_address = address_text;
      ban.reason = std::string(kReflectedReason);
      ban.admin = admin;
      ban.banned_at = static_cast<std::int64_t>(now);
      ban.banned_at_utc = format_unix_time(now);
      ban.expires_at = static_cast<std::int64_t>(now + kReflectedBanSeconds);
      ban.expires_at_utc = format_unix_time(now + kReflectedBanSeconds);
      auto job = [database = runtime.access_rules, ban = std::move(ban)]() -> registry::StoreResult<bool> {
        auto added = persistence::add_ban(*database, ban);
        if (added) return true;
        if (added.error().kind == persistence::PersistenceErrorKind::BanAlreadyExists) return false;
        return std::unexpected(registry::StoreFailure{persistence::persistence_error_detail(added.error())});
      };
      auto added = co_await runtime.login_auth->run_store_call(std::move(job));
      if (!added) {
        observability::write_event_line("BRELLIX_ACCESS_BAN_REFLECT_DEGRADED write-failed");
        continue;
      }
      if (!*added) continue;
      if (!runtime.wallop_server_bans || runtime.wallop_server_bans->load()) {
        auto text = texts::render_ban_added_wallop(runtime.locale, runtime.server_name, target, kReflectedReason,
                                                   kReflectedBanSeconds);
        auto record = observability::new_admin_action(observability::NoticeKind::BanAdd,
                                                      observability::NoticeSourceKind::Server, runtime.server_name,
                                                      target);
        observability::add_admin_action_field(record, observability::NoticeField::Reason, kReflectedReason);
        (void)send_privileged_target_notice(runtime, kCategorySban, text, std::move(record));
      }
      relay_privileged_message(runtime, executor, 8022, std::string(),
                               access_ban_link_payload(target, runtime.server_name, kReflectedBanSeconds,
                                                       kReflectedReason),
                               2);
    }
  }
}

std::string access_ban_link_payload(std::string_view target, std::string_view server, std::uint64_t duration,
                                    std::string_view reason) {
  return quote_field_if_spaced(target) + " " + quote_field_if_spaced(server) + " " + std::to_string(duration) + " " +
         quote_field_if_spaced(reason) + " 0";
}

}  // namespace brellix::features
