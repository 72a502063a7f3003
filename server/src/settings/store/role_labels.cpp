#include "settings/store/role_labels.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "observability/event_line.h"
#include "persistence/unseen_names.h"
#include "settings/store/section_store.h"
#include "settings/store/sql_helpers.h"
#include "support/unicode.h"

namespace brellix::settings {

namespace {

constexpr std::string_view kPresentUserWithKey =
    "SELECT EXISTS(SELECT 1 FROM users JOIN registration_presence ON registration_presence.user_id = users.id "
    "WHERE users.username_key = ?1 AND registration_presence.present = 1)";

SettingsResult<bool> key_is_registered(persistence::Connection& connection, std::string_view key) {
  auto statement = lift_persistence(prepare_bound(connection, kPresentUserWithKey, {key}));
  if (!statement) return std::unexpected(statement.error());
  auto row = lift_persistence(step_row(*statement));
  if (!row) return std::unexpected(row.error());
  return lift_sqlite(statement->column_truth(0));
}

// A compact JSON array of strings; nullopt when a text cannot be written.
std::optional<std::string> json_string_array(std::span<const std::string> texts) {
  try {
    return nlohmann::json(std::vector<std::string>(texts.begin(), texts.end())).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string username_key(std::string_view name) {
  auto key = support::lowercase_utf8(name);
  return key ? std::move(*key) : std::string(name);
}

RoleLabelSet clone_role_labels(const RoleLabelSet& labels) { return labels; }

std::vector<std::string> role_reserved_keys(const RoleLabelSet& labels) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view label) {
    if (auto key = persistence::keep_unseen_name(seen, username_key(label))) keys.push_back(std::move(*key));
  };
  for (const auto& label : canonical_role_labels()) add(label);
  for (const auto& label : labels) add(label);
  return keys;
}

SettingsResult<void> check_role_keys_against_users(persistence::Connection& connection,
                                                   const RoleLabelSet& labels) {
  for (const auto& key : role_reserved_keys(labels)) {
    auto registered = key_is_registered(connection, key);
    if (!registered) return std::unexpected(registered.error());
    if (*registered) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  return {};
}

SettingsResult<void> check_role_label_collisions(persistence::Connection& connection, OpenNapSettings& settings) {
  auto checked = check_role_keys_against_users(connection, settings.role_display_names);
  if (checked) return {};
  if (!checked.error().is(OpenNapSettingsErrorKind::InvalidSettings)) return checked;
  observability::write_event_line("OPENNAP_ROLE_LABELS_DEGRADED error_id=reserved-name-collision");
  settings.role_display_names = canonical_role_labels();
  return {};
}

SettingsResult<void> store_role_labels(persistence::Connection& connection, const OpenNapSettings& settings) {
  const auto keys = role_reserved_keys(settings.role_display_names);
  auto keys_text = json_string_array(keys);
  auto labels_text = json_string_array(settings.role_display_names);
  if (!keys_text || !labels_text) return settings_failure(OpenNapSettingsErrorKind::InvalidStoredSettings);
  auto changed = lift_persistence(execute_bound(
      connection,
      "UPDATE app_settings SET json_value = json_set(json_value, '$.roleDisplayNames', json(?1), "
      "'$.roleReservedKeys', json(?2)) WHERE section = ?3",
      {std::string_view(*labels_text), std::string_view(*keys_text), std::string_view("open_nap_runtime")}));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

SettingsResult<bool> load_repairs_stored(persistence::Connection& connection, const OpenNapSettings& settings) {
  auto keys_text = json_string_array(role_reserved_keys(settings.role_display_names));
  auto labels_text = json_string_array(settings.role_display_names);
  if (!keys_text || !labels_text) return settings_failure(OpenNapSettingsErrorKind::InvalidStoredSettings);
  const auto sender_key = username_key(settings.announcement_sender);
  auto statement = lift_persistence(prepare_bound(
      connection,
      "SELECT json_extract(json_value, '$.roleDisplayNames') IS json(?1) "
      "AND json_extract(json_value, '$.roleReservedKeys') IS json(?2) "
      "AND json_extract(json_value, '$.announcementSenderKey') IS ?3 FROM app_settings WHERE section = ?4",
      {std::string_view(*labels_text), std::string_view(*keys_text), std::string_view(sender_key),
       std::string_view("open_nap_runtime")}));
  if (!statement) return std::unexpected(statement.error());
  auto row = lift_persistence(step_row(*statement));
  if (!row) return std::unexpected(row.error());
  return lift_sqlite(statement->column_truth(0));
}

SettingsResult<void> store_announcement_sender_key(persistence::Connection& connection,
                                                   std::string_view announcement_sender) {
  const auto key = username_key(announcement_sender);
  auto changed = lift_persistence(execute_bound(
      connection,
      "UPDATE app_settings SET json_value = json_set(json_value, '$.announcementSenderKey', ?1) "
      "WHERE section = ?2 AND json_extract(json_value, '$.announcementSenderKey') IS NOT ?1",
      {std::string_view(key), std::string_view("open_nap_runtime")}));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

SettingsResult<void> check_console_username_unregistered(persistence::Connection& connection,
                                                         std::string_view console_username) {
  auto registered = key_is_registered(connection, username_key(console_username));
  if (!registered) return std::unexpected(registered.error());
  if (*registered) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  return {};
}

SettingsResult<void> check_channels_registered(persistence::Connection& connection,
                                               std::span<const std::string> channel_names) {
  for (const auto& name : channel_names) {
    auto statement = lift_persistence(
        prepare_bound(connection, "SELECT EXISTS(SELECT 1 FROM registered_channels WHERE name = ?1)", {name}));
    if (!statement) return std::unexpected(statement.error());
    auto row = lift_persistence(step_row(*statement));
    if (!row) return std::unexpected(row.error());
    auto exists = lift_sqlite(statement->column_truth(0));
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  return {};
}

}  // namespace brellix::settings
