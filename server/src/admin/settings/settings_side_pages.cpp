#include "admin/settings/settings_side_pages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "admin/errors.h"
#include "admin/settings/settings_page_values.h"
#include "channels/channel_policy.h"
#include "channels/channel_policy_settings.h"
#include "persistence/accounts/settings_sections.h"
#include "runtime/semaphore.h"
#include "settings/force_enter.h"
#include "settings/store/settings_setters.h"
#include "settings/store/snapshot_load.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using documents::ReadDocument;
using settings::JsonTextWriter;
using settings::OpenNapSettings;
using settings::OpenNapSettingsErrorKind;
using settings::SettingsResult;

// A filename list replacement that lost its list revision to an executor
// change is tried again this many times.
constexpr int kFilenameReplaceAttempts = 5;

auto refused() { return settings::settings_failure(OpenNapSettingsErrorKind::InvalidSettings); }

template <class Side>
struct SideSaved {
  settings::OpenNapSettingsRecord record;
  Side side;
};

template <class Side>
using SideOutcome = std::variant<SideSaved<Side>, http::Response>;

// One page: its document, how its side is loaded, applied, saved and written.
template <class Side>
struct SidePage {
  std::string_view path;
  std::string_view name;  // "logging_settings": the stem of its error codes
  const documents::DocumentSpec* document = nullptr;
  // Blocking; none answers 503.
  std::function<std::optional<Side>()> load_side;
  // A refusal of the document's entries before anything is loaded: the code
  // answered with 400.
  std::function<std::optional<std::string_view>(const ReadDocument&)> check{};
  // InvalidSettings answers the page's 400.
  std::function<SettingsResult<OpenNapSettings>(OpenNapSettings, const ReadDocument&, const Side&)> apply;
  // Blocking: saves the changed copy, then anything that follows the save.
  std::function<SideOutcome<Side>(std::uint64_t revision, const OpenNapSettings& changed, const ReadDocument&,
                                  const Side& stored, const std::string& actor)>
      save;
  std::function<void(const OpenNapSettings&, const Side&, JsonTextWriter&)> write;
  // The list pages' route lock (one permit); none for the others.
  std::shared_ptr<runtime::Semaphore> route_lock{};
  // Whether the PUT needs the stored side; the list pages answer the list
  // they wrote and read none before it.
  bool put_reads_side = true;
};

http::Response unavailable(std::string_view name) { return family_unavailable_response(name); }

http::Response invalid(std::string_view name) { return error_response(400, "invalid_" + std::string(name)); }

// A refused save: 400 for values the store refuses, 412 for a stale settings
// or channel policy revision, 503 for anything else.
http::Response save_refusal(std::string_view name, OpenNapSettingsErrorKind kind) {
  switch (kind) {
    case OpenNapSettingsErrorKind::InvalidSettings:
      return invalid(name);
    case OpenNapSettingsErrorKind::RevisionConflict:
      return error_response(412, "revision_conflict");
    default:
      return unavailable(name);
  }
}

template <class Side>
std::string side_page_document(const SidePage<Side>& page, const settings::OpenNapSettingsRecord& record,
                               const Side& side) {
  JsonTextWriter writer;
  writer.begin_object();
  write_number_member(writer, "revision", record.revision);
  page.write(record.settings, side, writer);
  writer.end_object();
  return writer.take();
}

template <class Side>
http::Response read_side_page(const SettingsFrameState& state, const SidePage<Side>& page) {
  auto loaded = settings::load_settings_snapshot(state.database);
  if (!loaded) return unavailable(page.name);
  auto side = page.load_side();
  if (!side) return unavailable(page.name);
  return json_response(200, side_page_document(page, *loaded, *side));
}

template <class Side>
http::Response replace_side_page(const SettingsFrameState& state, const SidePage<Side>& page,
                                 const ReadDocument& document, std::uint64_t revision, const std::string& actor) {
  if (page.check) {
    if (auto code = page.check(document)) return error_response(400, *code);
  }
  auto loaded = settings::load_settings_snapshot(state.database);
  if (!loaded) return unavailable(page.name);
  auto side = page.put_reads_side ? page.load_side() : std::optional<Side>(Side{});
  if (!side) return unavailable(page.name);
  auto changed = page.apply(settings::clone_settings_snapshot(loaded->settings), document, *side);
  if (!changed) return invalid(page.name);
  auto outcome = page.save(revision, *changed, document, *side, actor);
  if (auto* saved = std::get_if<SideSaved<Side>>(&outcome)) {
    return json_response(200, side_page_document(page, saved->record, saved->side));
  }
  return std::move(std::get<http::Response>(outcome));
}

template <class Side>
runtime::Awaitable<http::Response> get_side_page(std::shared_ptr<const SettingsFrameState> state,
                                                 std::shared_ptr<const SidePage<Side>> page, http::Request request) {
  if (request.extensions.get<AuthenticatedAdmin>() == nullptr) co_return settings_unauthenticated_response();
  runtime::SemaphorePermit permit;
  if (page->route_lock) {
    auto taken = co_await page->route_lock->acquire();
    if (!taken) co_return unavailable(page->name);
    permit = std::move(*taken);
  }
  auto job = [state, page] { return read_side_page(*state, *page); };
  auto answer = co_await runtime::run_blocking(*state->pool, std::move(job));
  co_return answer ? std::move(*answer) : unavailable(page->name);
}

// The order of refusals: principal, body, If-Match, then the job's own.
template <class Side>
runtime::Awaitable<http::Response> put_side_page(std::shared_ptr<const SettingsFrameState> state,
                                                 std::shared_ptr<const SidePage<Side>> page, http::Request request) {
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto read = documents::read_json_document(request.headers, request.body, *page->document);
  const auto revision = parse_if_match_revision(request.headers);
  if (admin == nullptr) co_return settings_unauthenticated_response();
  if (!read) co_return read.error().answer();
  if (!revision) co_return error_response(428, "if_match_required");
  runtime::SemaphorePermit permit;
  if (page->route_lock) {
    auto taken = co_await page->route_lock->acquire();
    if (!taken) co_return unavailable(page->name);
    permit = std::move(*taken);
  }
  auto job = [state, page, document = std::move(*read), revision = *revision, actor = settings_actor(*admin)] {
    return replace_side_page(*state, *page, document, revision, actor);
  };
  auto answer = co_await runtime::run_blocking(*state->pool, std::move(job));
  co_return answer ? std::move(*answer) : unavailable(page->name);
}

template <class Side>
void add_side_page(http::Router& router, std::shared_ptr<const SettingsFrameState> state, SidePage<Side> built) {
  auto page = std::make_shared<const SidePage<Side>>(std::move(built));
  router.route(page->path, "GET", [state, page](http::Request request) {
    return get_side_page<Side>(state, page, std::move(request));
  });
  router.route(page->path, "PUT", [state, page](http::Request request) {
    return put_side_page<Side>(state, page, std::move(request));
  });
}

// The plain save, the side unchanged.
template <class Side>
SideOutcome<Side> plain_save(const SettingsFrameState& state, std::string_view name, std::uint64_t revision,
                             const OpenNapSettings& changed, const Side& side, const std::string& actor) {
  auto saved = settings::save_settings_snapshot(*state.control, state.database, revision, changed, actor);
  if (!saved) return save_refusal(name, saved.error().kind);
  return SideSaved<Side>{std::move(*saved), side};
}

// --- Documents ----------------------------------------------------------------

constexpr std::array<FieldSpec, 2> kLoggingFields = {{
    {"retentionDays", FieldKind::U32},
    {"wallopServerBans", FieldKind::Boolean, Presence::DefaultedOrNull},
}};
constexpr std::array<FieldSpec, 27> kChannelFields = {{
    {"showOperators", FieldKind::Boolean},
    {"inviteAlias", FieldKind::Text},
    {"policyRevision", FieldKind::U64},
    {"userChannelMembershipCap", FieldKind::U8},
    {"serverChannelCountCap", FieldKind::U16},
    {"channelMessageByteLimit", FieldKind::U16},
    {"channelCreationEnabled", FieldKind::Boolean},
    {"anonymousLeechIdentity", FieldKind::Boolean, Presence::Defaulted},
    {"anonymousUserCap", FieldKind::U16, Presence::Defaulted},
    {"channelRtfEnabled", FieldKind::Boolean},
    {"prependChannelHash", FieldKind::Boolean, Presence::Defaulted},
    {"listallForUsers", FieldKind::Boolean, Presence::Defaulted},
    {"keywordFileAutojoinEnabled", FieldKind::Boolean},
    {"keywordFileAutojoinPrefix", FieldKind::Text},
    {"forceEnterEnabled", FieldKind::Boolean, Presence::Defaulted},
    {"forceEnterConfinementEnabled", FieldKind::Boolean, Presence::Defaulted},
    {"forceEnterMembershipGateEnabled", FieldKind::Boolean, Presence::Defaulted},
    {"forceEnterExcludeFromMembershipGate", FieldKind::Boolean, Presence::Defaulted},
    {"forceEnterRules", FieldKind::List, Presence::Defaulted, {},
     &append_element<settings::ForceEnterRule, settings::deserialize_force_enter_rule>},
    {"chatFloodEnabled", FieldKind::Boolean},
    {"chatFloodWindowSeconds", FieldKind::U32},
    {"chatFloodSameMessageCount", FieldKind::U32},
    {"chatFloodTotalMessageCount", FieldKind::U32},
    {"chatFloodMuteMinutes", FieldKind::U32},
    {"chatTimestamp", FieldKind::Boolean, Presence::Defaulted},
    {"channelLogEnabled", FieldKind::Boolean, Presence::Defaulted},
    {"channelLogRetentionDays", FieldKind::U32, Presence::Defaulted},
}};
constexpr std::array<FieldSpec, 3> kPasswordRulesFields = {{
    {"minimumLengthEnabled", FieldKind::Boolean},
    {"minimumLength", FieldKind::U8},
    {"deniedPasswords", FieldKind::TextList},
}};
constexpr std::array<FieldSpec, 2> kUserIdBlacklistFields = {{
    {"enabled", FieldKind::Boolean},
    {"fragments", FieldKind::TextList},
}};
constexpr std::array<FieldSpec, 2> kFilenameBlocklistFields = {{
    {"rules", FieldKind::TextList},
    {"enabled", FieldKind::Boolean},
}};

// The defaults of the channel document's keys that may be left out.
constexpr std::uint64_t kAnonymousUserCapDefault = 1000;
constexpr std::uint64_t kChannelLogRetentionDefault = 90;

// --- Logging ------------------------------------------------------------------

SidePage<bool> logging_page(std::shared_ptr<const SettingsFrameState> state) {
  return SidePage<bool>{
      .path = "/api/v1/admin/settings/logging",
      .name = "logging_settings",
      .document = &kLoggingSettingsDocument,
      .load_side = [state]() -> std::optional<bool> {
        return persistence::read_operator_notice_settings(state->database).wallop_server_bans->load();
      },
      .apply = [](OpenNapSettings settings, const ReadDocument& document, const bool&) -> SettingsResult<OpenNapSettings> {
        const auto days = number_field(document, 0);
        if (days == 0) return refused();
        settings.retention_days = static_cast<std::uint32_t>(days);
        return settings;
      },
      // A switch not given keeps the stored one.
      .save = [state](std::uint64_t revision, const OpenNapSettings& changed, const ReadDocument& document,
                      const bool& stored, const std::string& actor) -> SideOutcome<bool> {
        const bool wallop = given_bool_field(document, 1).value_or(stored);
        auto saved = settings::save_settings_snapshot_with_operator_notices(
            *state->control, state->database, revision, changed, settings::StoredOperatorNoticeSettings{wallop},
            actor);
        if (!saved) return save_refusal("logging_settings", saved.error().kind);
        return SideSaved<bool>{std::move(*saved), wallop};
      },
      .write =
          [](const OpenNapSettings& settings, const bool& wallop, JsonTextWriter& writer) {
            write_number_member(writer, "retentionDays", settings.retention_days);
            write_bool_member(writer, "wallopServerBans", wallop);
          },
  };
}

// --- Channel ------------------------------------------------------------------

SettingsResult<OpenNapSettings> apply_channel_page(OpenNapSettings settings, const ReadDocument& document) {
  settings.show_operators = bool_field(document, 0);
  auto aliased = settings::set_invite_alias(std::move(settings), text_field(document, 1));
  if (!aliased) return aliased;
  settings = std::move(*aliased);
  settings.channel_rtf_enabled = bool_field(document, 9);
  settings.prepend_channel_hash = given_bool_field(document, 10).value_or(true);
  settings.listall_for_users = given_bool_field(document, 11).value_or(false);
  settings = settings::set_keyword_autojoin(std::move(settings), bool_field(document, 12), text_field(document, 13));
  // The settle time has no key on the page: it keeps its stored value.
  settings::ForceEnterSettings force_enter;
  force_enter.enabled = given_bool_field(document, 14).value_or(false);
  force_enter.confinement_enabled = given_bool_field(document, 15).value_or(true);
  force_enter.membership_gate_enabled = given_bool_field(document, 16).value_or(false);
  force_enter.exclude_from_membership_gate = given_bool_field(document, 17).value_or(false);
  force_enter.rules = list_field<settings::ForceEnterRule>(document, 18);
  force_enter.share_settle_secs = settings.force_enter.share_settle_secs;
  auto forced = settings::apply_force_enter_rules(std::move(settings), std::move(force_enter));
  if (!forced) return forced;
  auto flood = settings::set_chat_flood_settings(
      std::move(*forced), bool_field(document, 19), static_cast<std::uint32_t>(number_field(document, 20)),
      static_cast<std::uint32_t>(number_field(document, 21)), static_cast<std::uint32_t>(number_field(document, 22)),
      static_cast<std::uint32_t>(number_field(document, 23)));
  if (!flood) return flood;
  const auto retention = given_number_field(document, 26).value_or(kChannelLogRetentionDefault);
  if (retention == 0) return refused();
  flood->chat_timestamp = given_bool_field(document, 24).value_or(true);
  flood->channel_log_enabled = given_bool_field(document, 25).value_or(true);
  flood->channel_log_retention_days = static_cast<std::uint32_t>(retention);
  return flood;
}

settings::ChannelPolicyUpdate channel_policy_of(const ReadDocument& document) {
  settings::ChannelPolicyUpdate policy;
  policy.revision = number_field(document, 2);
  policy.values.max_channels_per_user = static_cast<std::uint8_t>(number_field(document, 3));
  policy.values.max_channels_total = static_cast<std::uint16_t>(number_field(document, 4));
  policy.values.max_channel_public_bytes = static_cast<std::uint16_t>(number_field(document, 5));
  policy.values.allow_dynamic_create = bool_field(document, 6);
  policy.values.anonymous_leech_identity = given_bool_field(document, 7).value_or(true);
  policy.values.anonymous_user_cap =
      static_cast<std::uint16_t>(given_number_field(document, 8).value_or(kAnonymousUserCapDefault));
  return policy;
}

void write_channel_page(const OpenNapSettings& settings, const settings::ChannelPolicyUpdate& policy,
                        JsonTextWriter& writer) {
  write_bool_member(writer, "showOperators", settings.show_operators);
  write_text_member(writer, "inviteAlias", settings.invite_alias);
  write_number_member(writer, "policyRevision", policy.revision);
  write_number_member(writer, "userChannelMembershipCap", policy.values.max_channels_per_user);
  write_number_member(writer, "serverChannelCountCap", policy.values.max_channels_total);
  write_number_member(writer, "channelMessageByteLimit", policy.values.max_channel_public_bytes);
  write_bool_member(writer, "channelCreationEnabled", policy.values.allow_dynamic_create);
  write_bool_member(writer, "anonymousLeechIdentity", policy.values.anonymous_leech_identity);
  write_number_member(writer, "anonymousUserCap", policy.values.anonymous_user_cap);
  write_bool_member(writer, "channelRtfEnabled", settings.channel_rtf_enabled);
  write_bool_member(writer, "prependChannelHash", settings.prepend_channel_hash);
  write_bool_member(writer, "listallForUsers", settings.listall_for_users);
  write_bool_member(writer, "keywordFileAutojoinEnabled", settings.keyword_file_autojoin_enabled);
  write_text_member(writer, "keywordFileAutojoinPrefix", settings.keyword_file_autojoin_prefix);
  const auto& forced = settings.force_enter;
  write_bool_member(writer, "forceEnterEnabled", forced.enabled);
  write_bool_member(writer, "forceEnterConfinementEnabled", forced.confinement_enabled);
  write_bool_member(writer, "forceEnterMembershipGateEnabled", forced.membership_gate_enabled);
  write_bool_member(writer, "forceEnterExcludeFromMembershipGate", forced.exclude_from_membership_gate);
  writer.key("forceEnterRules");
  writer.begin_array();
  for (const auto& rule : forced.rules) {
    writer.begin_object();
    write_text_member(writer, "channelName", rule.channel_name);
    writer.key("levels");
    writer.begin_array();
    for (const auto level : rule.levels) writer.string_value(settings::word(level));
    writer.end_array();
    writer.end_object();
  }
  writer.end_array();
  write_bool_member(writer, "chatFloodEnabled", settings.chat_flood_enabled);
  write_number_member(writer, "chatFloodWindowSeconds", settings.chat_flood_window_seconds);
  write_number_member(writer, "chatFloodSameMessageCount", settings.chat_flood_same_message_count);
  write_number_member(writer, "chatFloodTotalMessageCount", settings.chat_flood_total_message_count);
  write_number_member(writer, "chatFloodMuteMinutes", settings.chat_flood_mute_minutes);
  write_bool_member(writer, "chatTimestamp", settings.chat_timestamp);
  write_bool_member(writer, "channelLogEnabled", settings.channel_log_enabled);
  write_number_member(writer, "channelLogRetentionDays", settings.channel_log_retention_days);
}

SidePage<settings::ChannelPolicyUpdate> channel_page(std::shared_ptr<const SettingsFrameState> state,
                                                      settings::AdoptChannelPolicy adopt) {
  using Policy = settings::ChannelPolicyUpdate;
  return SidePage<Policy>{
      .path = "/api/v1/admin/settings/channel",
      .name = "channel_settings",
      .document = &kChannelSettingsDocument,
      .load_side = [state]() -> std::optional<Policy> {
        auto loaded = channels::load_channel_runtime_policy(state->database);
        if (!loaded || loaded->revision < 0) return std::nullopt;
        return channels::channel_policy_update(*loaded);
      },
      .apply = [](OpenNapSettings settings, const ReadDocument& document,
                  const Policy&) { return apply_channel_page(std::move(settings), document); },
      // The policy is saved under the revision the page read, not the one
      // loaded here: a stale one is a conflict like a stale settings revision.
      .save = [state, adopt = std::move(adopt)](std::uint64_t revision, const OpenNapSettings& changed,
                                                const ReadDocument& document, const Policy&,
                                                const std::string& actor) -> SideOutcome<Policy> {
        auto saved = settings::save_settings_snapshot_with_channel_policy(
            *state->control, state->database, revision, changed, channel_policy_of(document), adopt, actor);
        if (!saved) return save_refusal("channel_settings", saved.error().kind);
        return SideSaved<Policy>{std::move(saved->record), saved->channel_policy};
      },
      .write = write_channel_page,
  };
}

// --- Lists --------------------------------------------------------------------

// A list failure after the save: the switch stands, the list is unchanged.
template <class Side>
SideOutcome<Side> list_unavailable(std::string_view name) {
  return unavailable(name);
}

bool has_empty_entry(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& text) { return text.empty(); });
}

using Texts = std::vector<std::string>;

SidePage<Texts> password_rules_page(std::shared_ptr<const SettingsFrameState> state, persistence::PasswordDenyList list,
                                    std::shared_ptr<runtime::Semaphore> lock) {
  return SidePage<Texts>{
      .path = "/api/v1/admin/settings/password-rules",
      .name = "password_rules_settings",
      .document = &kPasswordRulesSettingsDocument,
      .load_side = [list]() -> std::optional<Texts> {
        auto texts = persistence::clone_guarded_list(list);
        return texts ? std::optional<Texts>(std::move(*texts)) : std::nullopt;
      },
      .check = [](const ReadDocument& document) -> std::optional<std::string_view> {
        if (has_empty_entry(texts_field(document, 2))) return "invalid_password_rules_settings";
        return std::nullopt;
      },
      .apply = [](OpenNapSettings settings, const ReadDocument& document,
                  const Texts&) -> SettingsResult<OpenNapSettings> {
        // The load refuses a minimum of 0 whether or not it is switched on.
        const auto minimum = number_field(document, 1);
        if (minimum == 0) return refused();
        settings.password_minimum_length_enabled = bool_field(document, 0);
        settings.password_minimum_length = static_cast<std::uint8_t>(minimum);
        return settings;
      },
      .save = [state, list](std::uint64_t revision, const OpenNapSettings& changed, const ReadDocument& document,
                            const Texts& stored, const std::string& actor) -> SideOutcome<Texts> {
        auto saved = plain_save(*state, "password_rules_settings", revision, changed, stored, actor);
        auto* record = std::get_if<SideSaved<Texts>>(&saved);
        if (record == nullptr) return saved;
        if (!persistence::replace_password_deny_list(list, texts_field(document, 2))) {
          return list_unavailable<Texts>("password_rules_settings");
        }
        record->side = persistence::build_deny_list(texts_field(document, 2));
        return saved;
      },
      .write =
          [](const OpenNapSettings& settings, const Texts& texts, JsonTextWriter& writer) {
            write_bool_member(writer, "minimumLengthEnabled", settings.password_minimum_length_enabled);
            write_number_member(writer, "minimumLength", settings.password_minimum_length);
            write_texts_member(writer, "deniedPasswords", texts);
          },
      .route_lock = std::move(lock),
      .put_reads_side = false,
  };
}

SidePage<Texts> user_id_blacklist_page(std::shared_ptr<const SettingsFrameState> state,
                                       persistence::UserIdBlacklist list, std::shared_ptr<runtime::Semaphore> lock) {
  return SidePage<Texts>{
      .path = "/api/v1/admin/settings/user-id-blacklist",
      .name = "user_id_blacklist_settings",
      .document = &kUserIdBlacklistDocument,
      .load_side = [list]() -> std::optional<Texts> {
        auto texts = persistence::clone_guarded_list(list);
        return texts ? std::optional<Texts>(std::move(*texts)) : std::nullopt;
      },
      .check = [](const ReadDocument& document) -> std::optional<std::string_view> {
        if (has_empty_entry(texts_field(document, 1))) return "invalid_user_id_blacklist_settings";
        return std::nullopt;
      },
      .apply = [](OpenNapSettings settings, const ReadDocument& document,
                  const Texts&) -> SettingsResult<OpenNapSettings> {
        settings.user_id_blacklist_enabled = bool_field(document, 0);
        return settings;
      },
      .save = [state, list](std::uint64_t revision, const OpenNapSettings& changed, const ReadDocument& document,
                            const Texts& stored, const std::string& actor) -> SideOutcome<Texts> {
        auto saved = plain_save(*state, "user_id_blacklist_settings", revision, changed, stored, actor);
        auto* record = std::get_if<SideSaved<Texts>>(&saved);
        if (record == nullptr) return saved;
        if (!persistence::replace_user_id_deny_list(list, texts_field(document, 1))) {
          return list_unavailable<Texts>("user_id_blacklist_settings");
        }
        record->side = persistence::build_deny_list(texts_field(document, 1));
        return saved;
      },
      .write =
          [](const OpenNapSettings& settings, const Texts& texts, JsonTextWriter& writer) {
            write_bool_member(writer, "enabled", settings.user_id_blacklist_enabled);
            write_texts_member(writer, "fragments", texts);
          },
      .route_lock = std::move(lock),
      .put_reads_side = false,
  };
}

// Replaces the filename rules, taking a fresh list revision when a command
// changed the list in between.
bool replace_filename_rules(const persistence::FilenameBlockList& list, const Texts& texts, Texts& stored) {
  for (int attempt = 0; attempt < kFilenameReplaceAttempts; ++attempt) {
    auto current = persistence::snapshot_filename_block_rules(list);
    if (!current) return false;
    auto replaced = persistence::replace_filename_block_rules(list, current->revision, texts);
    if (replaced) {
      stored = std::move(replaced->texts);
      return true;
    }
    if (replaced.error().kind != persistence::FilenameBlockListErrorKind::RevisionConflict) return false;
  }
  return false;
}

SidePage<Texts> filename_blocklist_page(std::shared_ptr<const SettingsFrameState> state,
                                        persistence::FilenameBlockList list, std::shared_ptr<runtime::Semaphore> lock) {
  return SidePage<Texts>{
      .path = "/api/v1/admin/settings/filename-blocklist",
      .name = "filename_blocklist_settings",
      .document = &kFilenameBlocklistSettingsDocument,
      .load_side = [list]() -> std::optional<Texts> {
        auto current = persistence::snapshot_filename_block_rules(list);
        return current ? std::optional<Texts>(std::move(current->texts)) : std::nullopt;
      },
      .check = [](const ReadDocument& document) -> std::optional<std::string_view> {
        auto checked = persistence::check_filename_block_texts(texts_field(document, 0));
        if (checked) return std::nullopt;
        return checked.error().kind == persistence::FilenameBlockListErrorKind::RuleTooShort
                   ? "filename_block_rule_too_short"
                   : "invalid_filename_blocklist_settings";
      },
      .apply = [](OpenNapSettings settings, const ReadDocument& document,
                  const Texts&) -> SettingsResult<OpenNapSettings> {
        settings.filename_blocklist_enabled = bool_field(document, 1);
        return settings;
      },
      .save = [state, list](std::uint64_t revision, const OpenNapSettings& changed, const ReadDocument& document,
                            const Texts& stored, const std::string& actor) -> SideOutcome<Texts> {
        auto saved = plain_save(*state, "filename_blocklist_settings", revision, changed, stored, actor);
        auto* record = std::get_if<SideSaved<Texts>>(&saved);
        if (record == nullptr) return saved;
        // The switch acts at once, whatever becomes of the rules.
        list.enabled->store(record->record.settings.filename_blocklist_enabled);
        if (!replace_filename_rules(list, texts_field(document, 0), record->side)) {
          return list_unavailable<Texts>("filename_blocklist_settings");
        }
        return saved;
      },
      .write =
          [](const OpenNapSettings& settings, const Texts& texts, JsonTextWriter& writer) {
            write_texts_member(writer, "rules", texts);
            write_bool_member(writer, "enabled", settings.filename_blocklist_enabled);
          },
      .route_lock = std::move(lock),
      .put_reads_side = false,
  };
}

std::shared_ptr<runtime::Semaphore> new_route_lock() {
  auto lock = runtime::Semaphore::create(1);
  return lock ? std::make_shared<runtime::Semaphore>(std::move(*lock)) : nullptr;
}

}  // namespace

const documents::DocumentSpec kLoggingSettingsDocument{"LoggingSettingsDocument", kLoggingFields, true};
const documents::DocumentSpec kChannelSettingsDocument{"ChannelSettingsDocument", kChannelFields, true};
const documents::DocumentSpec kPasswordRulesSettingsDocument{"PasswordRulesSettingsDocument", kPasswordRulesFields,
                                                             true};
const documents::DocumentSpec kUserIdBlacklistDocument{"UserIdBlacklistDocument", kUserIdBlacklistFields, true};
const documents::DocumentSpec kFilenameBlocklistSettingsDocument{"FilenameBlocklistSettingsDocument",
                                                                 kFilenameBlocklistFields, true};

void add_side_settings_pages(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                             SidePageParts parts) {
  add_side_page(router, state, logging_page(state));
  if (parts.adopt_channel_policy) add_side_page(router, state, channel_page(state, std::move(parts.adopt_channel_policy)));
  if (parts.lists) {
    // One lock per list page: its GET and PUT, load to list write.
    add_side_page(router, state, password_rules_page(state, parts.lists->passwords, new_route_lock()));
    add_side_page(router, state, user_id_blacklist_page(state, parts.lists->user_ids, new_route_lock()));
    add_side_page(router, state, filename_blocklist_page(state, parts.lists->filenames, new_route_lock()));
  }
}

}  // namespace brellix::admin
