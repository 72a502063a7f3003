#include "settings/store/snapshot_save.h"

#include <limits>
#include <optional>

#include "observability/event_line.h"
#include "settings/store/one_flag_sections.h"
#include "settings/store/role_labels.h"
#include "settings/store/small_documents.h"
#include "settings/store/snapshot_documents.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/sql_helpers.h"
#include "settings/store/text_checks.h"

namespace brellix::settings {

namespace {

constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();

struct SaveExtras {
  const StoredOperatorNoticeSettings* operator_notices = nullptr;
  const ChannelPolicyUpdate* channel_policy = nullptr;
};

struct TransactionOutcome {
  OpenNapSettingsRecord record;
  ChannelPolicyUpdate channel_policy;
};

// The operator-notice switch, one step of the caller's transaction: the
// stored object keeps its other keys; a stored text that is not a JSON
// object is refused and left as it is. The error is the text the caller logs.
std::expected<void, std::string> save_operator_notice_settings(persistence::Connection& connection,
                                                               const StoredOperatorNoticeSettings& notices,
                                                               std::string_view updater) {
  auto statement =
      prepare_bound(connection, "SELECT json_value FROM app_settings WHERE section = ?1", {"operator_notices"});
  if (!statement) return std::unexpected(persistence::describe(statement.error()));
  auto row = step_row(*statement);
  if (!row) return std::unexpected(persistence::describe(row.error()));
  std::optional<std::string> stored;
  if (*row) {
    auto text = persistence::lift(statement->column_text(0));
    if (!text) return std::unexpected(persistence::describe(text.error()));
    stored = std::move(*text);
  }
  if (stored && !is_json_object_text(*stored)) {
    return std::unexpected(std::string("operator notice settings document is invalid"));
  }
  const auto text = patch_flag_document(stored ? std::optional<std::string_view>(*stored) : std::nullopt,
                                        "wallopServerBans", notices.wallop_server_bans);
  auto changed = execute_bound(
      connection,
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
      "VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3) ON CONFLICT(section) DO UPDATE SET "
      "revision = revision + 1, json_value = excluded.json_value, updated_at = excluded.updated_at, "
      "updated_by = excluded.updated_by",
      {std::string_view("operator_notices"), std::string_view(text), updater});
  if (!changed) return std::unexpected(persistence::describe(changed.error()));
  return {};
}

SettingsResult<std::int64_t> read_channel_policy_revision(persistence::Connection& connection) {
  return lift_persistence(
      persistence::lift(persistence::query_int64(connection, "SELECT revision FROM channel_runtime_policy WHERE singleton = 1")));
}

std::vector<std::string> force_enter_channel_names(const OpenNapSettings& settings) {
  std::vector<std::string> names;
  for (const auto& rule : settings.force_enter.rules) names.push_back(rule.channel_name);
  return names;
}

// Steps 5 to 16 of every save: one "BEGIN IMMEDIATE" transaction.
SettingsResult<TransactionOutcome> run_save_transaction(const persistence::MainDatabase& database,
                                                        std::uint64_t expected_revision,
                                                        const OpenNapSettings& settings, std::string_view updater,
                                                        const SaveExtras& extras) {
  if (expected_revision == kMaxRevision) return settings_failure(OpenNapSettingsErrorKind::RevisionOverflow);
  const std::uint64_t new_revision = expected_revision + 1;

  auto connection = lift_persistence(persistence::open_main_database(database));
  if (!connection) return std::unexpected(connection.error());
  auto transaction =
      lift_persistence(persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate));
  if (!transaction) return std::unexpected(transaction.error());

  auto rows = read_runtime_section_rows(*connection, true);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->listeners || !rows->runtime || !rows->identity) {
    return settings_failure(OpenNapSettingsErrorKind::SettingsNotInitialized);
  }
  auto stored = parse_settings_snapshot(*rows->listeners, *rows->runtime, *rows->identity);
  if (!stored) return std::unexpected(stored.error());
  auto stored_settings = lift_persistence(load_multi_login_settings(*connection, std::move(stored->settings)));
  if (!stored_settings) return std::unexpected(stored_settings.error());
  stored->settings = std::move(*stored_settings);

  if (extras.channel_policy != nullptr) {
    auto policy_revision = read_channel_policy_revision(*connection);
    if (!policy_revision) return std::unexpected(policy_revision.error());
    if (stored->revision != expected_revision || *policy_revision < 0 ||
        static_cast<std::uint64_t>(*policy_revision) != extras.channel_policy->revision) {
      return settings_failure(OpenNapSettingsErrorKind::RevisionConflict);
    }
  } else if (stored->revision != expected_revision) {
    return settings_failure(OpenNapSettingsErrorKind::RevisionConflict);
  }

  if (auto ok = lift_persistence(save_multi_login_settings(*connection, stored->settings, settings, updater)); !ok) {
    return std::unexpected(ok.error());
  }
  const bool announcement_changed = settings.announcement_body != stored->settings.announcement_body;
  OpenNapSettings copy = clone_settings_snapshot(settings);

  if (auto ok = check_console_username_unregistered(*connection, copy.console_username); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_role_keys_against_users(*connection, copy.role_display_names); !ok) {
    return std::unexpected(ok.error());
  }
  if (extras.channel_policy != nullptr) {
    const auto names = force_enter_channel_names(copy);
    if (auto ok = check_channels_registered(*connection, names); !ok) return std::unexpected(ok.error());
  }

  copy.announcement_revision = stored->settings.announcement_revision;
  if (announcement_changed) {
    if (copy.announcement_revision == kMaxRevision) {
      return settings_failure(OpenNapSettingsErrorKind::RevisionOverflow);
    }
    ++copy.announcement_revision;
  }
  auto texts = serialise_settings_documents(copy);
  if (!texts) return std::unexpected(texts.error());
  // The documents go through the load's own conversion before they are
  // written: what the next start would refuse, or replace by a built-in
  // value, is refused now and leaves the stored settings as they were.
  if (auto reloaded = parse_settings_snapshot(SettingsSectionRow{new_revision, texts->listeners},
                                              SettingsSectionRow{new_revision, texts->runtime}, *rows->identity,
                                              StoredFallback::Refuse);
      !reloaded) {
    return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  for (const auto& [section, text] : {std::pair{kListenersSection, std::string_view(texts->listeners)},
                                      std::pair{kRuntimeSection, std::string_view(texts->runtime)}}) {
    auto changed =
        update_settings_section_if_revision(*connection, section, expected_revision, new_revision, text, updater);
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return settings_failure(OpenNapSettingsErrorKind::RevisionConflict);
  }
  // The document writer leaves out the sender's key; put it back so the
  // reserved-name triggers keep refusing the sender's name.
  if (auto ok = store_announcement_sender_key(*connection, copy.announcement_sender); !ok) {
    return std::unexpected(ok.error());
  }
  if (announcement_changed) {
    if (auto ok = lift_persistence(execute_bound(*connection, "DELETE FROM announcement_delivery", {})); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (extras.operator_notices != nullptr) {
    if (auto ok = save_operator_notice_settings(*connection, *extras.operator_notices, updater); !ok) {
      observability::write_event_line("BRELLIX_OPERATOR_NOTICE_SETTINGS_DEGRADED save error=" + ok.error());
      return settings_failure(OpenNapSettingsErrorKind::InvalidStoredSettings);
    }
  }
  ChannelPolicyUpdate new_policy;
  if (extras.channel_policy != nullptr) {
    const auto& expected = *extras.channel_policy;
    const auto& v = expected.values;
    new_policy = ChannelPolicyUpdate{expected.revision + 1, v};
    auto changed = lift_persistence(execute_bound(
        *connection,
        "UPDATE channel_runtime_policy SET revision = ?1, allow_dynamic_create = ?2, max_channels_per_user = ?3, "
        "max_channels_total = ?4, max_channel_public_bytes = ?5, anonymous_leech_identity = ?6, "
        "anonymous_user_cap = ?7 WHERE singleton = 1 AND revision = ?8",
        {static_cast<std::int64_t>(new_policy.revision), std::int64_t{v.allow_dynamic_create ? 1 : 0},
         std::int64_t{v.max_channels_per_user}, std::int64_t{v.max_channels_total},
         std::int64_t{v.max_channel_public_bytes}, std::int64_t{v.anonymous_leech_identity ? 1 : 0},
         std::int64_t{v.anonymous_user_cap}, static_cast<std::int64_t>(expected.revision)}));
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return settings_failure(OpenNapSettingsErrorKind::RevisionConflict);
  }
  if (auto ok = lift_persistence(persistence::commit_transaction(*transaction)); !ok) {
    return std::unexpected(ok.error());
  }
  return TransactionOutcome{OpenNapSettingsRecord{std::move(copy), new_revision, stored->server_id}, new_policy};
}

// Steps 1 to 4: the checks that need no database.
SettingsResult<void> prepare_save(std::uint64_t expected_revision, const OpenNapSettings& settings,
                                  std::string_view updater) {
  if (expected_revision == kMaxRevision) return settings_failure(OpenNapSettingsErrorKind::RevisionOverflow);
  if (auto session = build_session_settings(settings, expected_revision + 1); !session) {
    return std::unexpected(session.error());
  }
  if (!is_valid_updater(updater)) return settings_failure(OpenNapSettingsErrorKind::InvalidUpdater);
  return {};
}

SettingsResult<void> check_channel_policy_request(std::uint64_t expected_revision,
                                                  const ChannelPolicyUpdate& policy, std::string_view updater) {
  if (!is_valid_updater(updater)) return settings_failure(OpenNapSettingsErrorKind::InvalidUpdater);
  if (expected_revision == kMaxRevision || policy.revision == kMaxRevision) {
    return settings_failure(OpenNapSettingsErrorKind::RevisionOverflow);
  }
  const auto& v = policy.values;
  if (v.max_channels_per_user >= 16 || v.max_channels_total >= 1024 || v.max_channel_public_bytes == 0 ||
      v.anonymous_user_cap < 2) {
    return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  return {};
}

SettingsResult<OpenNapSettingsRecord> save_and_publish(OpenNapSettingsControl& control,
                                                       const persistence::MainDatabase& database,
                                                       std::uint64_t expected_revision,
                                                       const OpenNapSettings& settings, std::string_view updater,
                                                       const SaveExtras& extras) {
  if (auto ok = prepare_save(expected_revision, settings, updater); !ok) return std::unexpected(ok.error());
  auto outcome = run_save_transaction(database, expected_revision, settings, updater, extras);
  if (!outcome) return std::unexpected(outcome.error());
  if (auto ok = publish_settings(control, outcome->record.settings, outcome->record.revision); !ok) {
    return std::unexpected(ok.error());
  }
  if (extras.operator_notices) {
    if (auto link = control.operator_notice_link.lock(); link && **link) (**link)(extras.operator_notices->wallop_server_bans);
  }
  control.raise_published_revision(outcome->record.revision);
  return std::move(outcome->record);
}

}  // namespace

bool is_valid_updater(std::string_view updater) { return !updater.empty() && !has_control_character(updater); }

SettingsResult<OpenNapSettingsRecord> save_settings_snapshot(OpenNapSettingsControl& control,
                                                             const persistence::MainDatabase& database,
                                                             std::uint64_t expected_revision,
                                                             const OpenNapSettings& settings,
                                                             std::string_view updater) {
  return save_and_publish(control, database, expected_revision, settings, updater, SaveExtras{});
}

SettingsResult<OpenNapSettingsRecord> save_settings_snapshot_with_operator_notices(
    OpenNapSettingsControl& control, const persistence::MainDatabase& database, std::uint64_t expected_revision,
    const OpenNapSettings& settings, const StoredOperatorNoticeSettings& notices, std::string_view updater) {
  return save_and_publish(control, database, expected_revision, settings, updater, SaveExtras{&notices, nullptr});
}

SettingsResult<SettingsWithChannelPolicy> write_settings_snapshot_with_channel_policy(
    const persistence::MainDatabase& database, std::uint64_t expected_revision, const OpenNapSettings& settings,
    const ChannelPolicyUpdate& expected_policy, std::string_view updater) {
  if (auto ok = check_channel_policy_request(expected_revision, expected_policy, updater); !ok) {
    return std::unexpected(ok.error());
  }
  auto outcome =
      run_save_transaction(database, expected_revision, settings, updater, SaveExtras{nullptr, &expected_policy});
  if (!outcome) return std::unexpected(outcome.error());
  return SettingsWithChannelPolicy{std::move(outcome->record), outcome->channel_policy};
}

SettingsResult<SettingsWithChannelPolicy> save_settings_snapshot_with_channel_policy(
    OpenNapSettingsControl& control, const persistence::MainDatabase& database, std::uint64_t expected_revision,
    const OpenNapSettings& settings, const ChannelPolicyUpdate& expected_policy,
    const AdoptChannelPolicy& adopt_policy, std::string_view updater) {
  if (auto ok = check_channel_policy_request(expected_revision, expected_policy, updater); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = prepare_save(expected_revision, settings, updater); !ok) return std::unexpected(ok.error());
  auto saved = write_settings_snapshot_with_channel_policy(database, expected_revision, settings, expected_policy,
                                                           updater);
  if (!saved) return saved;
  if (auto ok = publish_settings(control, saved->record.settings, saved->record.revision); !ok) {
    return std::unexpected(ok.error());
  }
  if (!adopt_policy || !adopt_policy(saved->channel_policy)) {
    return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  control.raise_published_revision(saved->record.revision);
  return saved;
}

SettingsResult<OpenNapSettingsRecord> write_settings_snapshot(const persistence::MainDatabase& database,
                                                              std::uint64_t expected_revision,
                                                              const OpenNapSettings& settings,
                                                              std::string_view updater) {
  if (!is_valid_updater(updater)) return settings_failure(OpenNapSettingsErrorKind::InvalidUpdater);
  auto outcome = run_save_transaction(database, expected_revision, settings, updater, SaveExtras{});
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->record);
}

}  // namespace brellix::settings
