// Saving the runtime settings snapshot under the revision rule and
// publishing it into the settings control. Every change of a runtime setting
// loads the snapshot (snapshot_load.h), copies it (clone_settings_snapshot),
// changes the copy through the family setters and saves it here with the
// revision it read; RevisionConflict means another writer saved first, and
// the caller decides whether to load again and retry.
// Blocking: each save opens its own connection and holds "BEGIN IMMEDIATE"
// for its transaction; asynchronous callers run it on the blocking pool.
// Publication runs after COMMIT without a common lock (see
// settings_control.h); the session settings and the published revision never
// go backwards, whatever order concurrent saves publish in.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "persistence/main_database.h"
#include "settings/client_block.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/settings_control.h"

namespace brellix::settings {

// The channel runtime policy values a channel settings save writes.
struct ChannelPolicyValues {
  bool allow_dynamic_create = true;
  std::uint8_t max_channels_per_user = 0;
  std::uint16_t max_channels_total = 0;
  std::uint16_t max_channel_public_bytes = 0;
  bool anonymous_leech_identity = false;
  std::uint16_t anonymous_user_cap = 0;
  bool operator==(const ChannelPolicyValues&) const = default;
};

struct ChannelPolicyUpdate {
  std::uint64_t revision = 0;
  ChannelPolicyValues values;
  bool operator==(const ChannelPolicyUpdate&) const = default;
};

// Hands a stored channel policy to the live channel-policy control; answers
// false when the control refuses it (its lock is poisoned).
using AdoptChannelPolicy = std::function<bool(const ChannelPolicyUpdate& policy)>;

struct SettingsWithChannelPolicy {
  OpenNapSettingsRecord record;
  ChannelPolicyUpdate channel_policy;  // the new revision and the values stored
};

// The plain save: stores against `expected_revision` and publishes.
SettingsResult<OpenNapSettingsRecord> save_settings_snapshot(OpenNapSettingsControl& control,
                                                             const persistence::MainDatabase& database,
                                                             std::uint64_t expected_revision,
                                                             const OpenNapSettings& settings,
                                                             std::string_view updater);

// The same, also writing `wallopServerBans` of section `operator_notices`
// inside the transaction.
SettingsResult<OpenNapSettingsRecord> save_settings_snapshot_with_operator_notices(
    OpenNapSettingsControl& control, const persistence::MainDatabase& database, std::uint64_t expected_revision,
    const OpenNapSettings& settings, const StoredOperatorNoticeSettings& notices, std::string_view updater);

// The same, also changing the channel runtime policy under its own revision
// (both revisions must match), then handing the policy to the live control.
SettingsResult<SettingsWithChannelPolicy> save_settings_snapshot_with_channel_policy(
    OpenNapSettingsControl& control, const persistence::MainDatabase& database, std::uint64_t expected_revision,
    const OpenNapSettings& settings, const ChannelPolicyUpdate& expected_policy,
    const AdoptChannelPolicy& adopt_policy, std::string_view updater);

// The transactions alone, without publication.
SettingsResult<OpenNapSettingsRecord> write_settings_snapshot(const persistence::MainDatabase& database,
                                                              std::uint64_t expected_revision,
                                                              const OpenNapSettings& settings,
                                                              std::string_view updater);
SettingsResult<SettingsWithChannelPolicy> write_settings_snapshot_with_channel_policy(
    const persistence::MainDatabase& database, std::uint64_t expected_revision, const OpenNapSettings& settings,
    const ChannelPolicyUpdate& expected_policy, std::string_view updater);

// Non-empty and without a control character.
bool is_valid_updater(std::string_view updater);

}  // namespace brellix::settings
