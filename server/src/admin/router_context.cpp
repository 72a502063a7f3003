#include "admin/router_context.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brellix::admin {
namespace {

// Decodes one UTF-8 character at `at`; a broken sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + static_cast<std::size_t>(length) > text.size()) {
    ++at;
    return 0xFFFD;
  }
  char32_t value = length == 1 ? byte : byte & (0x7F >> length);
  for (int i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += static_cast<std::size_t>(length);
  return value;
}

bool is_white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

const std::vector<ManagementUiView>& management_ui_views() {
  static const std::vector<ManagementUiView> views{
      {"operations", "/admin/operations", "views.operations"},
      {"online_users", "/admin/users/online", "views.onlineUsers"},
      {"registered_users", "/admin/users/registered", "views.registeredUsers"},
      {"channels", "/admin/channels", "views.channels"},
      {"ban_list", "/admin/bans", "views.banList"},
      {"link_servers", "/admin/linked-servers", "views.linkServers"},
      {"guild", "/admin/guild", "views.guild"},
  };
  return views;
}

bool validate_bootstrap_text(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_code_point(text, at);
    if (is_white_space(c) || is_control(c)) return false;
  }
  return true;
}

std::expected<AdminRouterContext, std::string> new_admin_router_context(const TextProvider& hostname,
                                                                        const TextProvider& time_zone,
                                                                        AdminBootstrapConfig config) {
  auto host = hostname();
  if (!host || !validate_bootstrap_text(*host)) return std::unexpected("server hostname is unavailable");
  auto zone = time_zone();
  if (!zone) return std::unexpected("server timezone is unavailable");
  if (!validate_bootstrap_text(*zone)) return std::unexpected("server timezone identifier is invalid");
  AdminRouterContext context;
  context.server_hostname = std::move(*host);
  context.server_time_zone = std::move(*zone);
  context.ui_locale = config.ui_locale == "en" ? "en" : "ja";
  context.retention_days = config.retention_days == 0 ? 90 : config.retention_days;
  return context;
}

std::string linux_time_zone(const std::string& root) {
  namespace fs = std::filesystem;
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view zone(tz);
    if (zone.starts_with(':')) zone.remove_prefix(1);
    if (!zone.empty()) return std::string(zone);
  }
  std::ifstream file(fs::path(root) / "etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) return line;
  }
  std::error_code error;
  const auto target = fs::read_symlink(fs::path(root) / "etc/localtime", error);
  if (!error) {
    const std::string text = target.generic_string();
    if (const auto at = text.find("zoneinfo/"); at != std::string::npos && at + 9 < text.size()) {
      return text.substr(at + 9);
    }
  }
  return "UTC";
}

}  // namespace brellix::admin
