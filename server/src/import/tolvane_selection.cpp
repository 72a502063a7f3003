#include "import/tolvane_selection.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "channels/channel_store.h"
#include "features/command/reserved_nicks.h"
#include "import/tolvane_text.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/deny_lists.h"
#include "registry/session_key.h"
#include "platform/system.h"
#include "settings/store/snapshot_load.h"

namespace brellix::import {

namespace {

constexpr std::array<std::string_view, 5> kTargetWords{"settings", "users", "bans", "channels", "links"};
constexpr std::array<std::string_view, 5> kTargetFiles{"config", "users", "bans", "channels", "servers"};

using Issue = std::unexpected<ImportIssue>;

Issue import_failure(ImportErrorKind kind, std::string cause = {}) {
  ImportError error{kind};
  if (!cause.empty()) error.causes.push_back(std::move(cause));
  return Issue(ImportIssue::wrap(std::move(error)));
}

Issue database_failure(const persistence::PersistenceError& error) {
  return import_failure(ImportErrorKind::TargetDatabase, persistence::describe(error));
}

std::optional<std::string_view> selected_bytes(const FolderSnapshot& snapshot, const TargetSet& targets,
                                               std::uint8_t target, SelectedSource& source,
                                               std::optional<ImportIssue>& missing) {
  if (!targets.contains(target)) return std::nullopt;
  const auto file = kTargetFiles[target];
  const auto found = snapshot.find(file);
  if (found == snapshot.end()) {
    missing = ImportIssue::of(ImportIssueKind::MissingFile, std::string(file));
    return std::nullopt;
  }
  source.digests[std::string(file)] = sha256_hex(found->second);
  return std::string_view(found->second);
}

// An import error carrying a reader's error in its member.
template <typename T>
Issue reader_failure(ImportErrorKind kind, std::optional<T> ImportError::*member, T value) {
  ImportError error{kind};
  error.*member = std::move(value);
  return Issue(ImportIssue::wrap(std::move(error)));
}

}  // namespace

std::string_view target_word(std::uint8_t target) { return target < kTargetWords.size() ? kTargetWords[target] : ""; }

std::optional<std::uint8_t> parse_target_word(std::string_view word) {
  for (std::uint8_t i = 0; i < kTargetWords.size(); ++i) {
    if (kTargetWords[i] == word) return i;
  }
  return std::nullopt;
}

bool selection_needs_restart(const TargetSet& targets) {
  return targets.contains(kTargetSettings) || targets.contains(kTargetChannels);
}

std::expected<SelectedSource, ImportIssue> read_selected_source(const FolderSnapshot& snapshot,
                                                                const TargetSet& targets,
                                                                const ChannelSelection& channels, std::int64_t now) {
  if (targets.empty()) return Issue(ImportIssue::of(ImportIssueKind::NoTarget));
  if (channels && !targets.contains(kTargetChannels)) {
    return Issue(ImportIssue::of(ImportIssueKind::ChannelSelectionWithoutTarget));
  }
  if (channels && channels->empty()) return Issue(ImportIssue::of(ImportIssueKind::NoChannelSelected));
  SelectedSource source;
  source.targets = targets;
  std::optional<ImportIssue> missing;
  if (auto bytes = selected_bytes(snapshot, targets, kTargetSettings, source, missing)) {
    auto config = read_tolvane_config(*bytes);
    if (!config) return reader_failure(ImportErrorKind::ConfigUnreadable, &ImportError::config, config.error());
    source.config = std::move(*config);
  }
  if (missing) return Issue(std::move(*missing));
  if (auto bytes = selected_bytes(snapshot, targets, kTargetUsers, source, missing)) {
    auto users = read_users_file(*bytes);
    if (!users) return reader_failure(ImportErrorKind::UsersFile, &ImportError::users, users.error());
    source.users = std::move(*users);
  }
  if (missing) return Issue(std::move(*missing));
  if (auto bytes = selected_bytes(snapshot, targets, kTargetBans, source, missing)) {
    auto bans = read_bans_file(*bytes, now);
    if (!bans) return reader_failure(ImportErrorKind::BansLine, &ImportError::bans, bans.error());
    source.bans = std::move(*bans);
  }
  if (missing) return Issue(std::move(*missing));
  std::map<std::string, std::string, std::less<>> motd_files;
  for (const auto& [name, bytes] : snapshot) {
    if (name.starts_with("chmotd.")) motd_files.emplace(name, bytes);
  }
  if (auto bytes = selected_bytes(snapshot, targets, kTargetChannels, source, missing)) {
    auto read = read_channels_file(*bytes, motd_files);
    if (!read) {
      ImportIssue issue = ImportIssue::of(ImportIssueKind::Channels);
      issue.channels = read.error();
      return Issue(std::move(issue));
    }
    if (channels) {
      std::set<std::string, std::less<>> keys;
      for (const auto& name : *channels) {
        bool known = false;
        const auto key = ascii_lower(name);
        for (const auto& channel : read->channels) known = known || ascii_lower(channel.name) == key;
        if (!is_channel_name_text(name) || !known) {
          return Issue(ImportIssue::of(ImportIssueKind::UnknownChannel, name));
        }
        keys.insert(key);
      }
      std::erase_if(read->channels,
                    [&keys](const TolvaneChannelRecord& channel) { return !keys.contains(ascii_lower(channel.name)); });
    }
    source.channels = std::move(*read);
  }
  if (missing) return Issue(std::move(*missing));
  if (auto bytes = selected_bytes(snapshot, targets, kTargetLinks, source, missing)) {
    auto servers = read_servers_file(*bytes);
    if (!servers) return reader_failure(ImportErrorKind::ServersFile, &ImportError::servers, servers.error());
    source.links = std::move(*servers);
  }
  if (missing) return Issue(std::move(*missing));
  if (targets.contains(kTargetSettings)) {
    if (const auto motd = snapshot.find("motd"); motd != snapshot.end()) {
      source.digests["motd"] = sha256_hex(motd->second);
      auto text = decode_motd_text(motd->second);
      if (!text) return reader_failure(ImportErrorKind::MotdLine, &ImportError::motd, text.error());
      source.motd = std::move(*text);
    }
  }
  if (source.channels) {
    for (const auto& channel : source.channels->channels) {
      const auto name = "chmotd." + channel.name;
      if (const auto found = snapshot.find(name); found != snapshot.end()) {
        source.digests[name] = sha256_hex(found->second);
      }
    }
  }
  for (const auto& [name, digest] : source.digests) source.files.emplace(name, snapshot.find(name)->second);
  return source;
}

namespace {

struct TargetState {
  std::map<std::string, std::pair<std::string, std::uint8_t>> registered;  // key to (name, level)
  // The settings after the import: the target's, or the imported ones.
  settings::OpenNapSettings settings;
  bool has_settings = false;
};

std::expected<TargetState, ImportIssue> read_target(const persistence::MainDatabase& database) {
  TargetState target;
  auto connection = persistence::open_main_database(database);
  if (!connection) return database_failure(connection.error());
  auto statement = persistence::lift(connection->prepare(
      "SELECT users.username_key, users.username, users.level FROM users JOIN registration_presence ON "
      "registration_presence.user_id = users.id WHERE registration_presence.present = 1"));
  if (!statement) return database_failure(statement.error());
  while (true) {
    auto row = persistence::lift(statement->step());
    if (!row) return database_failure(row.error());
    if (!*row) break;
    auto key = persistence::lift(statement->column_text(0));
    auto name = persistence::lift(statement->column_text(1));
    auto level = persistence::lift(statement->column_int64(2));
    if (!key || !name || !level) return database_failure(!key ? key.error() : !name ? name.error() : level.error());
    target.registered.emplace(std::move(*key), std::pair{std::move(*name), static_cast<std::uint8_t>(*level)});
  }
  auto stored = settings::read_settings_snapshot(database);
  if (!stored) return import_failure(ImportErrorKind::TargetSettings, std::string(settings::describe(stored.error())));
  if (*stored) target.settings = std::move((*stored)->settings);
  target.has_settings = stored->has_value();
  return target;
}

std::expected<UsersPlan, ImportIssue> plan_users(const TolvaneUsersFile& users, std::string_view users_bytes,
                                                 const TargetState& target,
                                                 const persistence::MainDatabase& database) {
  const auto& settings = target.settings;
  auto deny_list = persistence::load_user_id_deny_list(database);
  if (!deny_list) {
    return import_failure(ImportErrorKind::TargetUserIdBlacklist, std::string(persistence::describe(deny_list.error())));
  }
  features::ReservedNameRules rules;
  rules.login_message_sender = settings.login_message_sender;
  rules.level_names = settings.role_display_names;
  if (settings.user_id_blacklist_enabled) {
    rules.denied = [list = *deny_list](std::string_view name) {
      return persistence::user_id_blacklist_matches(list, name);
    };
  }
  const auto console_key = registry::name_key(settings.console_username);
  UsersPlan plan;
  plan.layout = users.layout;
  std::vector<std::uint64_t> noted;
  for (const auto& note : users.notes) {
    if (note.reason != UsersLineReason::UnusablePassword) noted.push_back(note.line);
  }
  auto names = users_line_names(users_bytes, noted);
  for (const auto& note : users.notes) {
    if (note.reason == UsersLineReason::UnusablePassword) continue;
    plan.not_imported.push_back({note.line, std::move(names[note.line]), std::string(reason_code(note.reason))});
  }
  for (std::size_t position = 0; position < users.records.size(); ++position) {
    const auto& record = users.records[position];
    if (!persistence::validate_account_name(record.name, settings.allow_two_byte_username)) {
      const bool wide = persistence::validate_account_name(record.name, true).has_value();
      plan.not_imported.push_back({record.line, record.name, wide ? "two-byte-name-not-allowed" : "invalid-name"});
      continue;
    }
    if (features::is_reserved_by_name_rules(rules, record.name) || registry::name_key(record.name) == console_key) {
      plan.not_imported.push_back({record.line, record.name, "reserved-name"});
      continue;
    }
    plan.accepted.push_back(position);
    if (record.level == 0 && !settings.leech_history_persistence) {
      plan.cleared_leech_lines.insert(record.line);
      ++plan.cleared_leech_activity;
    }
    if (!record.credential) plan.password_reissue.push_back(record.name);
    const auto key = persistence::derive_username_key(record.name);
    if (const auto found = target.registered.find(key); found != target.registered.end()) {
      plan.overwritten.push_back({key, found->second.first, found->second.second, record.name, record.level});
    }
  }
  std::stable_sort(plan.not_imported.begin(), plan.not_imported.end(),
                   [](const NotImportedUser& a, const NotImportedUser& b) { return a.line < b.line; });
  std::sort(plan.overwritten.begin(), plan.overwritten.end(),
            [](const OverwrittenUser& a, const OverwrittenUser& b) { return a.key < b.key; });
  return plan;
}

// Every row's key, through `row`, on the caller's connection.
template <typename Row>
std::expected<std::set<std::string>, persistence::PersistenceError> read_keys(persistence::Connection& connection,
                                                                              std::string_view sql, Row row) {
  auto statement = persistence::lift(connection.prepare(sql));
  if (!statement) return std::unexpected(statement.error());
  std::set<std::string> keys;
  while (true) {
    auto stepped = persistence::lift(statement->step());
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    auto key = row(*statement);
    if (!key) return std::unexpected(key.error());
    keys.insert(std::move(*key));
  }
  return keys;
}

// The same on a connection of its own.
template <typename Row>
std::expected<std::set<std::string>, persistence::PersistenceError> read_keys(const persistence::MainDatabase& database,
                                                                              std::string_view sql, Row row) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(connection.error());
  return read_keys(*connection, sql, std::move(row));
}

}  // namespace

persistence::PersistenceResult<std::set<std::string>> load_target_ban_keys(persistence::Connection& connection) {
  return read_keys(connection, "SELECT lower(COALESCE(username, '*')), lower(COALESCE(ip_address, '*')) FROM ban_entries",
                   [](persistence::Statement& row) -> persistence::PersistenceResult<std::string> {
                     auto name = persistence::lift(row.column_text(0));
                     auto address = persistence::lift(row.column_text(1));
                     if (!name) return std::unexpected(name.error());
                     if (!address) return std::unexpected(address.error());
                     return *name + "!" + *address;
                   });
}

std::string imported_ban_key(const TolvaneBanRecord& ban) {
  using persistence::BanSide;
  return persistence::normalize_ban_key(ban.username, BanSide::Name) + "!" +
         persistence::normalize_ban_key(ban.ip_address, BanSide::Address);
}

std::expected<ChannelsPlan, ImportIssue> imported_registered_channels(const TolvaneChannelsFile& file) {
  ChannelsPlan plan;
  plan.layout = file.layout;
  plan.unused_motd_files = file.unused_motd_files;
  for (const auto& record : file.channels) {
    auto channel = channels::new_registered_channel_from_bytes(record.name, record.topic, record.is_private,
                                                               record.level, record.member_limit);
    if (!channel) {
      ImportIssue issue = ImportIssue::of(ImportIssueKind::ChannelRejected);
      issue.line = record.line;
      return Issue(std::move(issue));
    }
    channel->operators = record.operators;
    channel->voices = record.voices;
    channel->is_moderated = record.moderated;
    channel->is_topic_changeable = record.topic_changeable;
    channel->is_anonymous = record.anonymous;
    channel->anonymous_label = record.anonymous_label.value_or("");
    channel->motd = record.motd.value_or("");
    plan.imported.push_back(std::move(*channel));
    plan.bans.push_back(record.bans);
  }
  return plan;
}

ChannelMerge merge_registered_channels(const std::vector<channels::RegisteredChannel>& target,
                                       const std::vector<channels::RegisteredChannel>& imported) {
  std::set<std::string, std::less<>> keys;
  for (const auto& channel : imported) keys.insert(ascii_lower(channel.name));
  ChannelMerge merge;
  for (const auto& channel : target) {
    if (is_channel_name_text(channel.name) && keys.contains(ascii_lower(channel.name))) {
      merge.overwritten.push_back(channel.name);
    } else {
      merge.merged.push_back(channel);
    }
  }
  merge.merged.insert(merge.merged.end(), imported.begin(), imported.end());
  return merge;
}

std::expected<ImportPlan, ImportIssue> plan_import_against_target(const SelectedSource& source,
                                                                  const persistence::MainDatabase& database) {
  auto target = read_target(database);
  if (!target) return std::unexpected(target.error());
  ImportPlan plan;
  plan.targets = source.targets;
  plan.restart_required = selection_needs_restart(source.targets);
  if (source.config) {
    auto families = read_target_families(database);
    if (!families) return std::unexpected(families.error());
    // Without [Server] ReportHost a served target keeps its name; the
    // machine's host name names only a target that was never served.
    std::optional<std::string> fallback_name;
    if (families->settings) {
      fallback_name = families->settings->server_fqdn;
    } else if (auto host = platform::host_name()) {
      fallback_name = std::move(*host);
    }
    auto settings = plan_target_settings(*source.config, source.motd, std::move(*families), fallback_name);
    if (!settings) return std::unexpected(settings.error());
    target->settings = settings->settings;
    // A name the new settings reserve must not be a registered user's.
    const auto& reserved = settings->settings;
    if (target->registered.contains(persistence::derive_username_key(reserved.console_username))) {
      return Issue(ImportIssue::of(ImportIssueKind::SettingNameRegistered, "console-username"));
    }
    for (const auto& names : {settings::canonical_role_labels(), reserved.role_display_names}) {
      for (const auto& name : names) {
        if (target->registered.contains(persistence::derive_username_key(name))) {
          return Issue(ImportIssue::of(ImportIssueKind::SettingNameRegistered, "level-names"));
        }
      }
    }
    plan.settings = std::move(*settings);
  } else if (!target->has_settings) {
    return Issue(ImportIssue::of(ImportIssueKind::SettingsNotInitialized));
  }
  if (source.channels) {
    auto imported = imported_registered_channels(*source.channels);
    if (!imported) return std::unexpected(imported.error());
    auto stored = channels::load_registered_channel_snapshot(
        channels::RegisteredChannelStore{database, target->settings.allow_two_byte_username});
    if (!stored) return import_failure(ImportErrorKind::TargetChannels, std::string(channels::describe(stored.error())));
    imported->overwritten = merge_registered_channels(stored->channels, imported->imported).overwritten;
    plan.channels = std::move(*imported);
  }
  if (source.users) {
    const auto users_bytes = source.files.find("users");
    auto users = plan_users(*source.users, users_bytes == source.files.end() ? std::string_view() : users_bytes->second,
                            *target, database);
    if (!users) return std::unexpected(users.error());
    plan.users = std::move(*users);
  }
  if (source.bans) {
    auto connection = persistence::open_main_database(database);
    if (!connection) return database_failure(connection.error());
    auto keys = load_target_ban_keys(*connection);
    if (!keys) return database_failure(keys.error());
    MergePlan bans{source.bans->bans.size(), {},
                   source.bans->expired_lines.size() + source.bans->duplicate_lines.size()};
    std::set<std::string> overwritten;
    for (const auto& ban : source.bans->bans) {
      if (auto key = imported_ban_key(ban); keys->contains(key)) overwritten.insert(std::move(key));
    }
    bans.overwritten.assign(overwritten.begin(), overwritten.end());
    plan.bans = std::move(bans);
  }
  if (source.links) {
    if (auto same = find_server_named_like(*source.links, target->settings.server_fqdn)) {
      return reader_failure(ImportErrorKind::ServersFile, &ImportError::servers, *same);
    }
    auto keys = read_keys(database, "SELECT hostname, port FROM linked_servers",
                          [](persistence::Statement& row) -> persistence::PersistenceResult<std::string> {
                            auto host = persistence::lift(row.column_text(0));
                            auto port = persistence::lift(row.column_int64(1));
                            if (!host) return std::unexpected(host.error());
                            if (!port) return std::unexpected(port.error());
                            return ascii_lower(trim_blanks(*host)) + ":" + std::to_string(*port);
                          });
    if (!keys) return import_failure(ImportErrorKind::TargetLinkSettings, persistence::describe(keys.error()));
    MergePlan links{source.links->size(), {}, std::nullopt};
    std::set<std::string> overwritten;
    for (const auto& server : *source.links) {
      if (auto key = server.host + ":" + std::to_string(server.port); keys->contains(key)) {
        overwritten.insert(std::move(key));
      }
    }
    links.overwritten.assign(overwritten.begin(), overwritten.end());
    plan.links = std::move(links);
  }
  return plan;
}

std::string preview_document_json(const ImportPlan& plan) {
  using Json = nlohmann::json;
  Json document = Json::object();
  Json targets = Json::array();
  for (const auto target : plan.targets) targets.push_back(target_word(target));
  document["targets"] = std::move(targets);
  document["restartRequired"] = plan.restart_required;
  if (plan.settings) {
    document["settings"] = Json{{"channelsToCreate", plan.settings->channels_to_create.size()},
                                {"overwritten", plan.settings->overwritten},
                                {"warnings", plan.settings->warnings}};
  }
  if (plan.users) {
    const auto& users = *plan.users;
    Json section = Json::object();
    section["imported"] = users.accepted.size();
    section["added"] = users.accepted.size() - users.overwritten.size();
    section["clearedLeechActivity"] = users.cleared_leech_activity;
    if (users.layout) section["layout"] = layout_name(*users.layout);
    Json not_imported = Json::array();
    for (const auto& entry : users.not_imported) {
      not_imported.push_back(
          Json{{"line", entry.line}, {"name", entry.name ? Json(*entry.name) : Json(nullptr)}, {"reason", entry.reason}});
    }
    section["notImported"] = std::move(not_imported);
    Json overwritten = Json::array();
    for (const auto& entry : users.overwritten) {
      overwritten.push_back(
          Json{{"level", entry.level}, {"name", entry.name}, {"newLevel", entry.new_level}, {"newName", entry.new_name}});
    }
    section["overwritten"] = std::move(overwritten);
    section["passwordReissue"] = users.password_reissue;
    document["users"] = std::move(section);
  }
  const auto merge = [](const MergePlan& merge_plan) {
    Json section{{"added", merge_plan.imported - merge_plan.overwritten.size()},
                 {"imported", merge_plan.imported},
                 {"overwritten", merge_plan.overwritten}};
    if (merge_plan.skipped) section["skipped"] = *merge_plan.skipped;
    return section;
  };
  if (plan.bans) document["bans"] = merge(*plan.bans);
  if (plan.channels) {
    const auto& channels = *plan.channels;
    Json section{{"added", channels.imported.size() - channels.overwritten.size()},
                 {"imported", channels.imported.size()},
                 {"overwritten", channels.overwritten},
                 {"unusedMotdFiles", channels.unused_motd_files}};
    if (channels.layout) section["layout"] = layout_name(*channels.layout);
    document["channels"] = std::move(section);
  }
  if (plan.links) document["links"] = merge(*plan.links);
  return document.dump();
}

Fingerprint fingerprint_of_plan(const ImportPlan& plan) {
  Fingerprint fingerprint;
  if (plan.users) {
    for (const auto& entry : plan.users->overwritten) fingerprint.users.emplace_back(entry.name, entry.level);
    for (const auto& entry : plan.users->not_imported) fingerprint.not_imported_users.push_back(entry.line);
  }
  if (plan.bans) fingerprint.bans = plan.bans->overwritten;
  if (plan.settings) fingerprint.settings = plan.settings->overwritten;
  if (plan.channels) fingerprint.channels = plan.channels->overwritten;
  if (plan.links) fingerprint.links = plan.links->overwritten;
  return fingerprint;
}

}  // namespace brellix::import
