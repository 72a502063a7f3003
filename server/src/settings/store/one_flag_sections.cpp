#include "settings/store/one_flag_sections.h"

#include <optional>
#include <string>

#include "observability/event_line.h"
#include "settings/store/small_documents.h"
#include "settings/store/sql_helpers.h"

namespace brellix::settings {

namespace {

struct FlagSection {
  std::string_view section;
  std::string_view key;
  bool absent_value;
  std::string_view degraded_line;
};

constexpr FlagSection kNetworkIpv6{"network_ipv6", "listenIpv6", true,
                                   "BRELLIX_NETWORK_IPV6_SETTINGS_DEGRADED error_id=invalid-document"};
constexpr FlagSection kMultiLogin{"multi_login", "enabled", false,
                                  "BRELLIX_MULTI_LOGIN_SETTINGS_DEGRADED error_id=invalid-document"};
constexpr FlagSection kOpenNapTls{"open_nap_tls", "enabled", true,
                                  "BRELLIX_OPEN_NAP_TLS_SETTINGS_DEGRADED error_id=invalid-document"};

persistence::PersistenceResult<std::optional<std::string>> read_section_json(persistence::Connection& connection,
                                                                            std::string_view section) {
  auto statement = prepare_bound(connection, "SELECT json_value FROM app_settings WHERE section = ?1", {section});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto text = persistence::lift(statement->column_text(0));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional(std::move(*text));
}

persistence::PersistenceResult<bool> load_flag(persistence::Connection& connection, const FlagSection& flag) {
  auto text = read_section_json(connection, flag.section);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return flag.absent_value;
  auto document = read_flag_document(**text, flag.key);
  if (!document) {
    observability::write_event_line(flag.degraded_line);
    return flag.absent_value;
  }
  return document->value_or(flag.absent_value);
}

persistence::PersistenceResult<void> save_flag(persistence::Connection& connection, const FlagSection& flag,
                                               bool value, std::string_view actor) {
  auto stored = read_section_json(connection, flag.section);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const auto text = patch_flag_document(*stored ? std::optional<std::string_view>(**stored) : std::nullopt,
                                        flag.key, value);
  auto changed = execute_bound(
      connection,
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
      "VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3) ON CONFLICT(section) DO UPDATE SET "
      "revision = revision + 1, json_value = excluded.json_value, updated_at = excluded.updated_at, "
      "updated_by = excluded.updated_by",
      {flag.section, std::string_view(text), actor});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

persistence::PersistenceResult<bool> load_network_ipv6_setting(persistence::Connection& connection) {
  return load_flag(connection, kNetworkIpv6);
}

persistence::PersistenceResult<void> save_network_ipv6_setting(persistence::Connection& connection, bool value,
                                                               std::string_view actor) {
  return save_flag(connection, kNetworkIpv6, value, actor);
}

persistence::PersistenceResult<bool> load_open_nap_tls_setting(persistence::Connection& connection) {
  return load_flag(connection, kOpenNapTls);
}

persistence::PersistenceResult<void> save_open_nap_tls_setting(persistence::Connection& connection, bool value,
                                                               std::string_view actor) {
  return save_flag(connection, kOpenNapTls, value, actor);
}

persistence::PersistenceResult<OpenNapSettings> load_multi_login_settings(persistence::Connection& connection,
                                                                          OpenNapSettings settings) {
  auto ipv6 = load_network_ipv6_setting(connection);
  if (!ipv6) return std::unexpected(std::move(ipv6.error()));
  auto multi = load_flag(connection, kMultiLogin);
  if (!multi) return std::unexpected(std::move(multi.error()));
  auto tls = load_open_nap_tls_setting(connection);
  if (!tls) return std::unexpected(std::move(tls.error()));
  settings.listen_ipv6 = *ipv6;
  settings.multi_login_enabled = *multi;
  settings.open_nap_tls_enabled = *tls;
  return settings;
}

persistence::PersistenceResult<void> save_multi_login_settings(persistence::Connection& connection,
                                                               const OpenNapSettings& before,
                                                               const OpenNapSettings& after,
                                                               std::string_view actor) {
  if (before.listen_ipv6 != after.listen_ipv6) {
    if (auto ok = save_network_ipv6_setting(connection, after.listen_ipv6, actor); !ok) return ok;
  }
  if (before.multi_login_enabled != after.multi_login_enabled) {
    if (auto ok = save_flag(connection, kMultiLogin, after.multi_login_enabled, actor); !ok) return ok;
  }
  if (before.open_nap_tls_enabled != after.open_nap_tls_enabled) {
    if (auto ok = save_open_nap_tls_setting(connection, after.open_nap_tls_enabled, actor); !ok) return ok;
  }
  return {};
}

}  // namespace brellix::settings
