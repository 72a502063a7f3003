// Role labels and reserved names: the six level display names, the user-name
// keys they reserve (the six canonical keys first, then the labels' own, each
// once), their write-back into the stored runtime document, and the name
// checks that loads and saves run against registered users and channels.
// Everything with a connection runs inside the caller's transaction.
// No state of its own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/sqlite.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::settings {

// A user-name key: each character replaced by its full Unicode lower-case
// mapping, without context rules or normalisation.
std::string username_key(std::string_view name);

RoleLabelSet clone_role_labels(const RoleLabelSet& labels);
std::vector<std::string> role_reserved_keys(const RoleLabelSet& labels);

// InvalidSettings when a reserved key of the labels belongs to a present
// registered account.
SettingsResult<void> check_role_keys_against_users(persistence::Connection& connection,
                                                   const RoleLabelSet& labels);

// At load: a collision replaces the labels by the canonical ones and writes
// "OPENNAP_ROLE_LABELS_DEGRADED error_id=reserved-name-collision".
SettingsResult<void> check_role_label_collisions(persistence::Connection& connection, OpenNapSettings& settings);

// Writes `roleDisplayNames` and `roleReservedKeys` into the stored runtime
// document in place (revision, updated_at and updated_by untouched).
SettingsResult<void> store_role_labels(persistence::Connection& connection, const OpenNapSettings& settings);

// Whether the stored runtime document already holds the role labels and
// their reserved keys of `settings` and the key of its announcement sender,
// so that writing them back would change nothing.
SettingsResult<bool> load_repairs_stored(persistence::Connection& connection, const OpenNapSettings& settings);

// Writes `announcementSenderKey`, the key of the current announcement sender,
// into the stored runtime document in place, replacing a stale one: the
// reserved-name triggers on `users` read it, so the sender's name stays
// reserved for the server.
SettingsResult<void> store_announcement_sender_key(persistence::Connection& connection,
                                                   std::string_view announcement_sender);

// InvalidSettings when the key of the console name belongs to a present
// registered account.
SettingsResult<void> check_console_username_unregistered(persistence::Connection& connection,
                                                         std::string_view console_username);

// InvalidSettings at the first name that is not a registered channel (names
// compared exactly); an empty list succeeds.
SettingsResult<void> check_channels_registered(persistence::Connection& connection,
                                               std::span<const std::string> channel_names);

}  // namespace brellix::settings
