// The bootstrap data of the administration web interface (server identity,
// version, locales, retention, views, list policy) that the router's base
// family serves, and the optional route-family services the router is
// assembled from.
// Built once at start-up on one thread, then read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::admin {

struct ManagementUiView {
  std::string_view id;
  std::string_view path;
  std::string_view label_key;
};
// The seven views, in their fixed order.
const std::vector<ManagementUiView>& management_ui_views();

struct AdminListPolicy {
  std::vector<std::uint32_t> allowed_page_sizes{100, 200, 500};
  std::uint32_t refresh_interval_seconds = 5;
  std::uint32_t default_page_size = 200;
  std::uint32_t operation_log_display_limit = 1000;
};

struct AdminBootstrapConfig {
  std::string ui_locale = "ja";  // "ja" or "en"
  std::uint32_t retention_days = 90;
};

struct AdminRouterContext {
  std::string server_hostname;
  std::string server_time_zone;
  std::string server_version = "1.1.6";
  std::vector<std::string> locales{"ja", "en"};
  std::set<std::string> locale_set{"en", "ja"};
  std::string ui_locale = "ja";
  std::uint32_t retention_days = 90;
  AdminListPolicy list_policy;
};

using TextProvider = std::function<std::expected<std::string, std::string>()>;

// "server hostname is unavailable", "server timezone is unavailable",
// "server timezone identifier is invalid".
std::expected<AdminRouterContext, std::string> new_admin_router_context(const TextProvider& hostname,
                                                                        const TextProvider& time_zone,
                                                                        AdminBootstrapConfig config = {});

// Non-empty, untrimmable, without white space or control characters.
bool validate_bootstrap_text(std::string_view text);

// The machine's time zone: TZ, else /etc/timezone, else the zone the
// /etc/localtime link names, else "UTC".
std::string linux_time_zone(const std::string& root = "/");

}  // namespace brellix::admin
