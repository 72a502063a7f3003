// The settings half of a Tolvane import: what the target holds of every
// settings family (read once for the review), the state the imported
// configuration would leave it in, the families that would change, and
// the writing of that state into a staged copy, each family only while it
// still equals what was reviewed.
// Blocking (database reads and writes, password hashing): run on the
// blocking pool or the start-up thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "channels/channel_policy.h"
#include "channels/registered_channel.h"
#include "import/tolvane_config.h"
#include "import/tolvane_folder.h"
#include "persistence/accounts/settings_sections.h"
#include "persistence/accounts/tolvane_cryptid.h"
#include "persistence/main_database.h"
#include "settings/point_documents.h"
#include "settings/store/legacy_config_vars.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/snapshot_save.h"

namespace brellix::import {

// What a target holds of each family an import of settings may change.
struct TargetFamilies {
  std::optional<settings::OpenNapSettings> settings;
  std::vector<channels::RegisteredChannel> channels;
  channels::ChannelRuntimePolicy policy;
  std::vector<std::string> user_id_fragments;
  std::vector<std::string> password_entries;
  std::vector<std::string> filename_rules;
  settings::PointSettings points;
  settings::LinkSettings links;
  persistence::TolvaneCompatStatus compat;
  persistence::LogOutputSettings log_output;
};
std::expected<TargetFamilies, ImportIssue> read_target_families(const persistence::MainDatabase& database);
// A target that holds nothing yet: no snapshot, channels or lists, the
// built-in policy, points, link and log-output defaults.
TargetFamilies default_target_families();

// What the mapping did beyond the values, for the command line's summary.
struct ConfigSummary {
  std::uint64_t dropped_port_words = 0;
  bool hot_list_unlimited = false;
  std::uint64_t filename_pieces = 0;
  std::uint64_t filename_merged_rules = 0;
  std::vector<std::string> points_kept;  // "[Share] SearchDomShare", ...
  std::vector<std::string> discarded_tokens;
  std::vector<std::uint8_t> discarded_state_bits;
  std::vector<std::pair<std::string, bool>> redirect_entries;  // host:port and its check flag
};

struct SettingsPlan {
  settings::OpenNapSettings settings;  // the new snapshot, forced channels stored
  std::string server_name;             // for a first-run snapshot
  TargetFamilies reviewed;
  std::vector<channels::RegisteredChannel> channels_to_create;
  settings::ChannelPolicyValues policy;
  std::vector<std::string> user_id_fragments;
  std::vector<std::string> password_entries;
  std::vector<std::string> filename_rules;
  settings::PointSettings points;
  settings::LinkSettings links;
  bool compat_login = false;
  std::optional<std::string> compat_key;
  persistence::LogOutputSettings log_output;
  std::uint64_t imported_key_count = 0;
  ConfigSummary summary;
  std::vector<std::string> overwritten;  // changed families, byte order
  std::vector<std::string> warnings;
};

// The configuration mapped onto the target, with the message of the day
// attached, forced channels matched with the target's channels, and the
// channel policy and points checked; "config" issues and the import
// errors of those checks.
std::expected<SettingsPlan, ImportIssue> plan_target_settings(const TolvaneConfigDocument& config,
                                                              const std::optional<std::string>& motd,
                                                              TargetFamilies target,
                                                              const std::optional<std::string>& host_name);

// The families whose stored values differ between the plan and the target.
std::vector<std::string> changed_settings_families(const SettingsPlan& plan);

// Writes the planned families into the staged copy: the snapshot with the
// channel policy (after the channels to create), the deny lists, filename
// rules, points, link settings, login compatibility and log output.
// `channels_merged`: the selection's imported channels are already in the
// copy, so its registered channels are not compared with the review.
std::expected<void, ImportIssue> apply_imported_settings_families(const SettingsPlan& plan,
                                                                  const persistence::MainDatabase& staged,
                                                                  bool channels_merged);

}  // namespace brellix::import
