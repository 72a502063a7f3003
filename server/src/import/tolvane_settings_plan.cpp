#include "import/tolvane_settings_plan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "channels/channel_store.h"
#include "import/tolvane_config_import.h"
#include "import/tolvane_text.h"
#include "links/store/link_settings.h"
#include "links/store/linked_servers.h"
#include "persistence/accounts/deny_lists.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/accounts/small_lookups.h"
#include "points/point_repository.h"
#include "settings/point_settings.h"
#include "settings/store/settings_setters.h"
#include "settings/store/snapshot_documents.h"
#include "settings/store/snapshot_load.h"

namespace brellix::import {

namespace {

using Issue = std::unexpected<ImportIssue>;
constexpr std::string_view kUpdater = "tolvane-import";

Issue failure(ImportErrorKind kind, std::string cause) {
  ImportError error{kind};
  error.causes.push_back(std::move(cause));
  return Issue(ImportIssue::wrap(std::move(error)));
}
Issue target_changed(std::string family) {
  ImportError error{ImportErrorKind::TargetChanged};
  error.word = std::move(family);
  return Issue(ImportIssue::wrap(std::move(error)));
}
Issue rejected(std::string_view section, std::string_view key, std::optional<std::uint64_t> line) {
  TolvaneConfigIssue issue;
  issue.line = line;
  issue.reason = ConfigReason::RejectedByBrellix;
  issue.section = section;
  issue.key = key;
  return Issue(ImportIssue::wrap(config_key_error(issue)));
}

// Each key of the listener and runtime documents to its family.
const std::map<std::string, std::string, std::less<>>& family_of_key() {
  static const std::map<std::string, std::string, std::less<>> families = [] {
    std::map<std::string, std::string, std::less<>> map;
    const auto add = [&map](std::string_view family, std::initializer_list<std::string_view> keys) {
      for (const auto key : keys) map.emplace(std::string(key), std::string(family));
    };
    add("announcement", {"announcementEnabled", "announcementIntervalDays", "announcementMaxDeliveries",
                         "announcementSender", "announcementBody", "announcementRevision"});
    add("ban", {"defaultBanTimeoutSecs"});
    add("channel", {"showOperators", "oldOpSay", "forceInviteCommand", "inviteAlias", "chatTimestamp",
                    "listallForUsers", "channelRtfEnabled", "prependChannelHash", "keywordFileAutojoinEnabled",
                    "keywordFileAutojoinPrefix", "forceEnter", "chatFloodEnabled", "chatFloodWindowSeconds",
                    "chatFloodSameMessageCount", "chatFloodTotalMessageCount", "chatFloodMuteMinutes"});
    add("channelLog", {"channelLogEnabled", "channelLogRetentionDays"});
    add("clientBlock", {"clientBlockRules"});
    add("consent", {"consent"});
    add("extendedReport",
        {"extendedReportEnabled", "extendedReportPort", "extendedReportHideSmallOrHub", "extendedReportTrueStats"});
    add("filenameBlock", {"filenameBlocklistEnabled"});
    add("leechHistory", {"leechHistoryPersistence"});
    add("levelNames", {"roleDisplayNames", "roleReservedKeys"});
    add("listener", {"endpoints", "maxSessions", "loginTimeoutMillis", "maxConnectionsPerIp", "maxNewLoginsPerMinute",
                     "reconnectCooldownEnabled"});
    add("local2global", {"local2globalModeratorOnly", "local2globalExternalAddress"});
    add("logging", {"retentionDays"});
    add("login", {"allowUnregistered", "commonPassword", "retainedCommonPasswordHash", "unregisteredLevel",
                  "allowTwoByteUsername"});
    add("loginNotice", {"loginNoticeEnabled", "loginMessageSender", "loginNoticeBody"});
    add("minimumShare", {"minShareBanFiles", "minShareBanBytes", "minShareLeechFiles", "minShareLeechBytes",
                         "minShareGraceSecs", "minShareBanCombination", "minShareLeechCombination",
                         "minShareTemporaryBan", "minShareTemporaryBanSecs"});
    add("motd", {"motd"});
    add("msgserv", {"enableMsgserv"});
    add("passwordRules", {"passwordMinimumLengthEnabled", "passwordMinimumLength"});
    add("privateMessage", {"privateMessageByteLimit"});
    add("protocolLanguage", {"protocolLocale", "protocolLanguageName"});
    add("search", {"searchDefaultResults", "searchOwnerResultCap", "remoteSearchEnabled", "remoteSearchMaxResults",
                   "combinedQueryRateLimit", "browseMaxResults", "remoteBrowseMaxResults"});
    add("serverName", {"serverFqdn", "displayName"});
    add("shareLimits", {"sharePerUserCap", "shareServerTotalCap", "shareSearchPaused"});
    add("startupBrowser", {"startupBrowserEnabled"});
    add("transferRequest", {"transferRequestLimitEnabled", "transferRequestWindowMinutes", "transferRequestCount",
                            "transferRequestBlockDuration", "transferRequestBlockUnit", "transferRequestBlockMethod",
                            "transferRequestBanMinutes"});
    add("updateCheck", {"updateCheckEnabled", "updateCheckEndpoint"});
    add("upnp", {"upnpEnabled"});
    add("userIdBlacklist", {"userIdBlacklistEnabled"});
    return map;
  }();
  return families;
}

// Both documents' top-level members in one map; empty when they cannot be
// rendered.
std::map<std::string, nlohmann::json> flatten(const std::optional<settings::OpenNapSettings>& snapshot) {
  std::map<std::string, nlohmann::json> members;
  if (!snapshot) return members;
  auto texts = settings::serialise_settings_documents(*snapshot);
  if (!texts) return members;
  for (const auto* text : {&texts->listeners, &texts->runtime}) {
    const auto document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) continue;
    for (const auto& [key, value] : document.items()) members[key] = value;
  }
  return members;
}

// Equal JSON values of the same kind: 1 and 1.0 differ.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      if (!b.contains(key) || !same_json(value, b[key])) return false;
    }
    return true;
  }
  return a == b;
}

std::string_view family_for(std::string_view key) {
  const auto& families = family_of_key();
  const auto found = families.find(key);
  return found == families.end() ? std::string_view("other") : std::string_view(found->second);
}

bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }
}  // namespace

std::expected<TargetFamilies, ImportIssue> read_target_families(const persistence::MainDatabase& database) {
  TargetFamilies target;
  auto log_output = persistence::read_log_output_settings(database);
  if (!log_output) return failure(ImportErrorKind::TargetLogOutput, persistence::describe(log_output.error()));
  target.log_output = std::move(*log_output);
  auto stored = settings::read_settings_snapshot(database);
  if (!stored) return failure(ImportErrorKind::TargetSettings, std::string(settings::describe(stored.error())));
  if (*stored) target.settings = std::move((*stored)->settings);
  auto ids = persistence::load_user_id_deny_list(database);
  auto ids_copy = ids ? persistence::clone_guarded_list(*ids) : std::unexpected(ids.error());
  if (!ids_copy) return failure(ImportErrorKind::TargetUserIdBlacklist, std::string(persistence::describe(ids_copy.error())));
  target.user_id_fragments = std::move(*ids_copy);
  auto passwords = persistence::load_password_deny_list(database);
  auto passwords_copy = passwords ? persistence::clone_guarded_list(*passwords) : std::unexpected(passwords.error());
  if (!passwords_copy) {
    return failure(ImportErrorKind::TargetPasswordDenyList, std::string(persistence::describe(passwords_copy.error())));
  }
  target.password_entries = std::move(*passwords_copy);
  auto rules = persistence::load_filename_block_rules(database);
  auto rules_copy = rules ? persistence::snapshot_filename_block_rules(*rules) : std::unexpected(rules.error());
  if (!rules_copy) return failure(ImportErrorKind::TargetFilenameBlockList, persistence::describe(rules_copy.error()));
  target.filename_rules = std::move(rules_copy->texts);
  const bool two_byte = target.settings && target.settings->allow_two_byte_username;
  auto channels = channels::load_registered_channel_snapshot(channels::RegisteredChannelStore{database, two_byte});
  if (!channels) return failure(ImportErrorKind::TargetChannels, std::string(channels::describe(channels.error())));
  target.channels = std::move(channels->channels);
  auto policy = channels::load_channel_runtime_policy(database);
  if (!policy) return failure(ImportErrorKind::TargetChannels, std::string(channels::describe(policy.error())));
  target.policy = *policy;
  auto points = points::read_points_settings(database);
  if (!points) return failure(ImportErrorKind::TargetPoints, std::string(points::describe(points.error().kind)));
  target.points = points->settings;
  auto links = links::load_link_settings(links::LinkedServerRepository{database, nullptr});
  if (!links) return failure(ImportErrorKind::TargetLinkSettings, std::string(links::describe(links.error())));
  target.links = *links;
  auto compat = persistence::read_tolvane_compat_settings(database);
  if (!compat) return failure(ImportErrorKind::TargetDatabase, persistence::describe(compat.error()));
  target.compat = *compat;
  return target;
}

TargetFamilies default_target_families() {
  TargetFamilies target;
  target.points = settings::default_point_settings();
  target.links.meta_ports = {8875};
  target.links.sync_bans = true;
  target.links.sync_registered = true;
  target.links.accept_remote_users = true;
  return target;
}

std::expected<SettingsPlan, ImportIssue> plan_target_settings(const TolvaneConfigDocument& config,
                                                              const std::optional<std::string>& motd,
                                                              TargetFamilies target,
                                                              const std::optional<std::string>& host_name) {
  auto mapped = map_tolvane_config(config, ConfigMappingInputs{target.settings, std::nullopt, host_name});
  if (!mapped) return Issue(ImportIssue::wrap(config_key_error(mapped.error())));
  SettingsPlan plan;
  plan.server_name = mapped->server_name;
  plan.imported_key_count = mapped->imported_key_count;
  auto settings = std::move(mapped->settings);
  if (motd) {
    // Every line a client is sent must fit the client limit the mapping carries.
    if (auto overlong = check_motd_line_widths(*motd, settings.client_payload_limits.default_max_payload)) {
      ImportError error{ImportErrorKind::MotdLine};
      error.motd = *overlong;
      return Issue(ImportIssue::wrap(std::move(error)));
    }
    settings = settings::set_motd(std::move(settings), *motd);
  }

  // Forced channels: the target's own form of a name it registers already.
  settings::ForceEnterSettings force_enter = settings.force_enter;
  force_enter.rules.clear();
  for (const auto& forced : mapped->forced_channels) {
    std::string name = forced.name;
    const auto found = std::find_if(target.channels.begin(), target.channels.end(), [&](const auto& channel) {
      return is_channel_name_text(channel.name) && same_name_ignoring_ascii_case(channel.name, forced.name);
    });
    if (found != target.channels.end()) {
      name = found->name;
    } else {
      plan.channels_to_create.push_back(channels::fill_channel_default_texts(forced.channel, settings.protocol_locale));
    }
    force_enter.rules.push_back({name, forced.levels});
  }
  auto forced = settings::apply_force_enter_rules(std::move(settings), std::move(force_enter));
  if (!forced) {
    const auto* first = persistence::find_entry_ignore_case(config, "Channels", "ForceEnterChannel");
    return rejected("Channels", "ForceEnterChannel",
                    mapped->forced_channels.empty() || first == nullptr ? std::nullopt
                                                                         : std::optional<std::uint64_t>(first->line));
  }
  plan.settings = std::move(*forced);

  // Channel policy.
  if (target.policy.revision == 0 || target.policy.anonymous_user_cap < 2 || mapped->max_channels_per_user > 15 ||
      mapped->max_channels_total > 1023 || mapped->max_channel_public_bytes == 0) {
    return rejected("Channels", "MaxChannels", mapped->max_channels_line);
  }
  plan.policy = settings::ChannelPolicyValues{mapped->allow_dynamic_create, mapped->max_channels_per_user,
                                              mapped->max_channels_total, mapped->max_channel_public_bytes,
                                              mapped->anonymous_leech_identity, target.policy.anonymous_user_cap};
  if (mapped->max_channels_total <= target.channels.size() + plan.channels_to_create.size()) {
    plan.warnings.push_back("max-channels-total-at-most-registered-channels");
  }

  // Points: a block the file does not give stays as the target has it.
  plan.points = mapped->points;
  if (!mapped->browse_queue_block_given) {
    plan.points.browse_queue_block = target.points.browse_queue_block;
    plan.summary.points_kept.push_back("[Share] SearchDomShare");
  }
  if (!mapped->search_block_given) {
    plan.points.search_block = target.points.search_block;
    plan.summary.points_kept.push_back("[Share] SearchSearchBlockShare");
  }
  plan.summary.dropped_port_words = mapped->dropped_port_words;
  plan.summary.hot_list_unlimited = mapped->hot_list_unlimited;
  plan.summary.filename_pieces = mapped->filename_pieces;
  plan.summary.filename_merged_rules = mapped->filename_merged_rules;
  plan.summary.discarded_tokens = mapped->discarded_user_mode_tokens;
  plan.summary.discarded_state_bits = mapped->discarded_user_mode_state_bits;
  for (const auto& entry : mapped->redirect_entries) plan.summary.redirect_entries.emplace_back(entry.host_port, entry.check);
  if (!settings::point_settings_valid(plan.points)) return rejected("Other5", "EnableRating", std::nullopt);

  plan.user_id_fragments = mapped->user_id_fragments;
  plan.password_entries = mapped->password_deny_entries;
  plan.filename_rules = mapped->filename_rules;
  plan.links = target.links;
  plan.links.hub_mode = mapped->hub_mode;
  plan.links.sync_registered = mapped->sync_registrations;
  plan.links.sync_bans = mapped->sync_bans;
  plan.links.accept_remote_users = mapped->accept_remote_user_registrations;
  plan.links.redirect_enabled = mapped->redirect_enabled;
  plan.links.meta_ports = mapped->meta_ports;
  plan.compat_login = mapped->compat_login;
  plan.compat_key = mapped->compat_key;
  plan.log_output = target.log_output;
  plan.log_output.login_logout = mapped->log_login_logout;
  plan.log_output.search_requests = mapped->log_search_requests;
  plan.log_output.file_transfers = mapped->log_file_transfers;
  plan.log_output.hidden_notice_modes = mapped->hidden_notice_modes;
  plan.reviewed = std::move(target);
  plan.overwritten = changed_settings_families(plan);
  return plan;
}

std::vector<std::string> changed_settings_families(const SettingsPlan& plan) {
  std::set<std::string> changed;
  const auto planned = flatten(plan.settings);
  const auto current = flatten(plan.reviewed.settings);
  for (const auto& [key, value] : planned) {
    const auto other = current.find(key);
    if (other == current.end() || !same_json(value, other->second)) changed.emplace(family_for(key));
  }
  for (const auto& [key, value] : current) {
    if (!planned.contains(key)) changed.emplace(family_for(key));
  }
  const auto& target = plan.reviewed;
  const auto& policy = plan.policy;
  if (policy.allow_dynamic_create != target.policy.allow_dynamic_create ||
      policy.max_channels_per_user != target.policy.max_channels_per_user ||
      policy.max_channels_total != target.policy.max_channels_total ||
      policy.max_channel_public_bytes != target.policy.max_channel_public_bytes ||
      policy.anonymous_leech_identity != target.policy.anonymous_leech_identity) {
    changed.insert("channel");
  }
  if (plan.user_id_fragments != target.user_id_fragments) changed.insert("userIdBlacklist");
  if (plan.password_entries != target.password_entries) changed.insert("passwordRules");
  if (plan.filename_rules != target.filename_rules) changed.insert("filenameBlock");
  if (!(plan.points == target.points)) changed.insert("points");
  if (!(plan.links == target.links)) changed.insert("linkSettings");
  if (plan.compat_login != target.compat.cryptid_login_enabled ||
      plan.compat_key.has_value() != target.compat.cryptid_key_configured) {
    changed.insert("tolvaneCompat");
  }
  if (!(plan.log_output == target.log_output)) changed.insert("logOutput");
  return {changed.begin(), changed.end()};
}

std::expected<void, ImportIssue> apply_imported_settings_families(const SettingsPlan& plan,
                                                                  const persistence::MainDatabase& staged,
                                                                  bool channels_merged) {
  // 1. The settings snapshot: bootstrapped when neither side had one.
  auto stored = settings::read_settings_snapshot(staged);
  if (!stored) return failure(ImportErrorKind::TargetSettings, std::string(settings::describe(stored.error())));
  std::uint64_t revision = 0;
  if (!*stored) {
    if (plan.reviewed.settings) return target_changed("zozi-diz-settings");
    auto bootstrapped = settings::load_or_bootstrap_settings_snapshot(staged, plan.server_name);
    if (!bootstrapped) return failure(ImportErrorKind::TargetSettings, std::string(settings::describe(bootstrapped.error())));
    revision = bootstrapped->revision;
  } else {
    if (!plan.reviewed.settings || !((*stored)->settings == *plan.reviewed.settings)) {
      return target_changed("zozi-diz-settings");
    }
    revision = (*stored)->revision;
  }
  // 2. Registered channels, then those the forced channels need.
  const bool two_byte = plan.settings.allow_two_byte_username;
  const channels::RegisteredChannelStore store{staged, two_byte};
  auto registered = channels::load_registered_channel_snapshot(store);
  if (!registered) return failure(ImportErrorKind::TargetChannels, std::string(channels::describe(registered.error())));
  if (!channels_merged && !(registered->channels == plan.reviewed.channels)) return target_changed("registered-channels");
  auto channel_revision = static_cast<std::uint64_t>(registered->revision);
  for (const auto& channel : plan.channels_to_create) {
    // An imported channel of the same name already stands in for it.
    const bool present = std::any_of(registered->channels.begin(), registered->channels.end(), [&](const auto& held) {
      return ascii_lower(held.name) == ascii_lower(channel.name);
    });
    if (channels_merged && present) continue;
    auto created = channels::save_registered_channel(store, channel_revision, channel, {}, true);
    if (!created) return failure(ImportErrorKind::TargetChannels, std::string(channels::describe(created.error())));
    channel_revision = static_cast<std::uint64_t>(created->revision);
  }
  // 3. The channel policy, saved together with the snapshot.
  auto policy = channels::load_channel_runtime_policy(staged);
  if (!policy) return failure(ImportErrorKind::TargetChannels, std::string(channels::describe(policy.error())));
  if (!(*policy == plan.reviewed.policy)) return target_changed("channel-policy");
  // The revision read, with the planned values (the anonymous user cap as read).
  settings::ChannelPolicyUpdate planned{static_cast<std::uint64_t>(policy->revision), plan.policy};
  planned.values.anonymous_user_cap = policy->anonymous_user_cap;
  auto saved = settings::write_settings_snapshot_with_channel_policy(staged, revision, plan.settings, planned, kUpdater);
  if (!saved) return failure(ImportErrorKind::TargetSettings, std::string(settings::describe(saved.error())));
  // 4. and 5. The deny lists.
  if (auto ids = persistence::replace_user_id_deny_list(persistence::new_deny_list_cell<persistence::DenyListKind::UserIds>(staged),
                                                        plan.user_id_fragments);
      !ids) {
    return failure(ImportErrorKind::TargetUserIdBlacklist, std::string(persistence::describe(ids.error())));
  }
  if (auto passwords = persistence::replace_password_deny_list(
          persistence::new_deny_list_cell<persistence::DenyListKind::Passwords>(staged), plan.password_entries);
      !passwords) {
    return failure(ImportErrorKind::TargetPasswordDenyList, std::string(persistence::describe(passwords.error())));
  }
  // 6. Filename rules.
  auto rules = persistence::load_filename_block_rules(staged);
  if (!rules) return failure(ImportErrorKind::TargetFilenameBlockList, persistence::describe(rules.error()));
  auto rules_now = persistence::snapshot_filename_block_rules(*rules);
  if (!rules_now) return failure(ImportErrorKind::TargetFilenameBlockList, persistence::describe(rules_now.error()));
  if (auto replaced = persistence::replace_filename_block_rules(*rules, rules_now->revision, plan.filename_rules); !replaced) {
    return failure(ImportErrorKind::TargetFilenameBlockList, persistence::describe(replaced.error()));
  }
  // 7. Points.
  auto points = points::read_points_settings(staged);
  if (!points) return failure(ImportErrorKind::TargetPoints, std::string(points::describe(points.error().kind)));
  if (!(points->settings == plan.reviewed.points)) return target_changed("points");
  if (auto written = points::write_points_settings(staged, static_cast<std::uint64_t>(points->revision), plan.points);
      !written) {
    return failure(ImportErrorKind::TargetPoints, std::string(points::describe(written.error().kind)));
  }
  // 8. Link settings.
  const links::LinkedServerRepository repository{staged, nullptr};
  auto links = links::load_link_settings(repository);
  if (!links) return failure(ImportErrorKind::TargetLinkSettings, std::string(links::describe(links.error())));
  if (!(*links == plan.reviewed.links)) return target_changed("link-settings");
  if (auto saved_links = links::save_link_settings(repository, plan.links); !saved_links) {
    return failure(ImportErrorKind::TargetLinkSettings, std::string(links::describe(saved_links.error())));
  }
  // 9. Login compatibility.
  auto compat = persistence::read_tolvane_compat_settings(staged);
  if (!compat) return failure(ImportErrorKind::TargetDatabase, persistence::describe(compat.error()));
  if (!(*compat == plan.reviewed.compat)) return target_changed("tolvane-compat");
  if (auto written = persistence::write_tolvane_compat_settings(
          staged, plan.compat_login,
          plan.compat_key ? std::optional<std::string_view>(*plan.compat_key) : std::nullopt, kUpdater);
      !written) {
    return failure(ImportErrorKind::TargetDatabase, persistence::describe(written.error()));
  }
  // 10. Log output.
  auto log_output = persistence::read_log_output_settings(staged);
  if (!log_output) return failure(ImportErrorKind::TargetLogOutput, persistence::describe(log_output.error()));
  if (!(*log_output == plan.reviewed.log_output)) return target_changed("log-settings");
  auto next = *log_output;
  next.login_logout = plan.log_output.login_logout;
  next.search_requests = plan.log_output.search_requests;
  next.file_transfers = plan.log_output.file_transfers;
  next.hidden_notice_modes = plan.log_output.hidden_notice_modes;
  if (auto written = persistence::write_log_output_settings(staged, log_output->revision, next, kUpdater); !written) {
    return failure(ImportErrorKind::TargetLogOutput, persistence::describe(written.error()));
  }
  return {};
}

}  // namespace brellix::import
