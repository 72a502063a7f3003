#include "admin/settings/settings_runtime_pages.h"

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/errors.h"
#include "admin/settings/settings_page_values.h"
#include "channels/channel_store.h"
#include "listener/listener_registry.h"
#include "listener/sockets.h"
#include "persistence/account_name_rule.h"
#include "runtime/semaphore.h"
#include "settings/client_block.h"
#include "settings/listener_documents.h"
#include "settings/settings_enums.h"
#include "settings/unregistered_level.h"
#include "settings/store/listener_endpoints.h"
#include "settings/store/settings_setters.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using documents::ReadDocument;
using settings::EnumWords;
using settings::JsonTextWriter;
using settings::OpenNapSettings;
using settings::SettingsResult;

// The stop limit of one listener when the set is replaced.
constexpr std::chrono::milliseconds kListenerStopLimit{5000};
// A disabled cap answers the value the page shows when it is switched on.
constexpr std::uint32_t kOwnerResultCapShown = 1000;
constexpr std::uint32_t kCombinedQueryRateShown = 6;
constexpr std::uint32_t kLargestCombinedQueryRate = 20;
constexpr std::uint64_t kLargestBanTimeout = 2147483647;
constexpr std::uint64_t kSmallestBanTimeout = 60;
constexpr std::uint16_t kLargestConnectionsPerIp = 256;

auto refused() { return settings::settings_failure(settings::OpenNapSettingsErrorKind::InvalidSettings); }

// --- Documents ----------------------------------------------------------------

constexpr std::array<FieldSpec, 6> kLoginFields = {{
    {"allowUnregistered", FieldKind::Boolean},
    {"allowTwoByteUsername", FieldKind::Boolean},
    {"multiLoginEnabled", FieldKind::Boolean},
    {"unregisteredLevel", FieldKind::Word, Presence::Required, EnumWords<settings::UnregisteredLevel>::kWords},
    {"commonPasswordEnabled", FieldKind::Boolean},
    {"commonPassword", FieldKind::Text},
}};
constexpr std::array<FieldSpec, 7> kListenerFields = {{
    {"endpoints", FieldKind::List, Presence::Required, {},
     &append_element<settings::EndpointDocument, settings::deserialize_listener_endpoint_document>},
    {"maxSessions", FieldKind::U64},
    {"loginTimeoutSeconds", FieldKind::U64},
    {"maxConnectionsPerIp", FieldKind::U16},
    {"maxNewLoginsPerMinute", FieldKind::U16},
    {"reconnectCooldownEnabled", FieldKind::Boolean},
    {"listenIpv6", FieldKind::Boolean, Presence::DefaultedOrNull},
}};
constexpr std::array<FieldSpec, 1> kBanFields = {{{"defaultBanTimeoutSecs", FieldKind::U64}}};
constexpr std::array<FieldSpec, 1> kPrivateMessageFields = {{{"byteLimit", FieldKind::U16}}};
constexpr std::array<FieldSpec, 1> kEnabledFields = {{{"enabled", FieldKind::Boolean}}};
constexpr std::array<FieldSpec, 11> kSearchFields = {{
    {"searchDefaultResults", FieldKind::U32},
    {"searchPerOwnerResultCapEnabled", FieldKind::Boolean},
    {"searchPerOwnerResultCap", FieldKind::U32},
    {"remoteSearchEnabled", FieldKind::Boolean},
    {"remoteSearchMaxResults", FieldKind::U32},
    {"combinedQueryRateLimitEnabled", FieldKind::Boolean},
    {"combinedQueryRateLimit", FieldKind::U32},
    {"browseMaxResultsEnabled", FieldKind::Boolean},
    {"browseMaxResults", FieldKind::U32},
    {"remoteBrowseMaxResultsEnabled", FieldKind::Boolean},
    {"remoteBrowseMaxResults", FieldKind::U32},
}};
constexpr std::array<FieldSpec, 7> kMinimumShareFields = {{
    {"banMinFiles", FieldKind::U64, Presence::Optional},
    {"banMinBytes", FieldKind::U64, Presence::Optional},
    {"leechMinFiles", FieldKind::U64, Presence::Optional},
    {"leechMinBytes", FieldKind::U64, Presence::Optional},
    {"graceSecs", FieldKind::U64},
    {"banCombination", FieldKind::Word, Presence::Required, EnumWords<settings::MinShareCombination>::kWords},
    {"leechCombination", FieldKind::Word, Presence::Required, EnumWords<settings::MinShareCombination>::kWords},
}};
constexpr std::array<FieldSpec, 7> kTransferRequestFields = {{
    {"enabled", FieldKind::Boolean},
    {"windowMinutes", FieldKind::U32},
    {"requestCount", FieldKind::U32},
    {"blockDuration", FieldKind::U32},
    {"blockUnit", FieldKind::Word, Presence::Required, EnumWords<settings::TransferRequestBlockUnit>::kWords},
    {"method", FieldKind::Word, Presence::Defaulted, EnumWords<settings::TransferRequestBlockMethod>::kWords},
    {"banMinutes", FieldKind::U32, Presence::Defaulted},
}};
constexpr std::array<FieldSpec, 3> kShareLimitFields = {{
    {"perUserCap", FieldKind::U64, Presence::Optional},
    {"serverTotalCap", FieldKind::U64, Presence::Optional},
    {"shareSearchPaused", FieldKind::Boolean, Presence::Defaulted},
}};
constexpr std::array<FieldSpec, 4> kExtendedReportFields = {{
    {"enabled", FieldKind::Boolean},
    {"port", FieldKind::U16},
    {"hideSmallOrHub", FieldKind::Boolean},
    {"trueStats", FieldKind::Boolean},
}};
constexpr std::array<FieldSpec, 1> kClientBlocklistFields = {{
    {"rules", FieldKind::List, Presence::Required, {},
     &append_element<settings::ClientBlockRule, settings::deserialize_client_block_rule>},
}};

constexpr std::uint32_t kTransferBanMinutesDefault = 60;

// --- Login --------------------------------------------------------------------

// The stored level is a level number (0 Leech, 1 User), the page's word an
// enumeration with "user" first: converted by meaning, never by code.
std::uint64_t stored_unregistered_level(settings::UnregisteredLevel word) {
  return word == settings::UnregisteredLevel::Leech ? 0 : 1;
}
settings::UnregisteredLevel unregistered_level_word(std::uint64_t level) {
  return level == 0 ? settings::UnregisteredLevel::Leech : settings::UnregisteredLevel::User;
}

// Narrow names only: the next load refuses a login-notice sender or console
// name that the strict rule refuses, and switches announcements off.
bool names_fit_narrow_mode(const OpenNapSettings& settings) {
  return persistence::account_name_is_valid(settings.login_message_sender, false) &&
         persistence::account_name_is_valid(settings.announcement_sender, false) &&
         persistence::account_name_is_valid(settings.console_username, false);
}

SettingsResult<OpenNapSettings> apply_login_page(OpenNapSettings settings, const ReadDocument& document) {
  const bool two_byte = bool_field(document, 1);
  if (settings.allow_two_byte_username && !two_byte && !names_fit_narrow_mode(settings)) return refused();
  const auto& password = text_field(document, 5);
  auto changed = settings::apply_login_settings(
      std::move(settings), bool_field(document, 0),
      stored_unregistered_level(word_field<settings::UnregisteredLevel>(document, 3)), bool_field(document, 4),
      password.empty() ? std::nullopt : std::optional<std::string>(password));
  if (!changed) return changed;
  changed->allow_two_byte_username = two_byte;
  changed->multi_login_enabled = bool_field(document, 2);
  return changed;
}

// Narrow names only: the next start refuses a registered channel whose
// voices the strict rule refuses, and with it the start itself.
std::optional<http::Response> check_login_page_channels(const persistence::MainDatabase& database,
                                                        const OpenNapSettings& before, const OpenNapSettings& after) {
  if (!before.allow_two_byte_username || after.allow_two_byte_username) return std::nullopt;
  auto fit = channels::stored_voices_fit_name_mode(database, false);
  if (!fit) return family_unavailable_response("login_settings");
  if (!*fit) return error_response(400, "invalid_login_settings");
  return std::nullopt;
}

void write_login_page(const OpenNapSettings& settings, JsonTextWriter& writer) {
  write_bool_member(writer, "allowUnregistered", settings.allow_unregistered);
  write_bool_member(writer, "allowTwoByteUsername", settings.allow_two_byte_username);
  write_bool_member(writer, "multiLoginEnabled", settings.multi_login_enabled);
  write_word_member(writer, "unregisteredLevel", unregistered_level_word(settings.unregistered_level));
  write_bool_member(writer, "commonPasswordEnabled", settings.common_password.has_value());
  write_bool_member(writer, "commonPasswordSet",
                    settings.common_password.has_value() || settings.retained_common_password_hash.has_value());
}

// --- Listener -----------------------------------------------------------------

SettingsResult<OpenNapSettings> apply_listener_page(OpenNapSettings settings, const ReadDocument& document) {
  std::vector<settings::StoredListenerEndpoint> stored;
  for (auto& endpoint : list_field<settings::EndpointDocument>(document, 0)) {
    stored.push_back({std::move(endpoint.address), endpoint.port});
  }
  auto bind_addresses = settings::parse_listener_bind_addresses(stored);
  if (!bind_addresses) return refused();
  auto endpoints = settings::validate_listener_endpoints(std::move(*bind_addresses));
  if (!endpoints) return refused();
  // The store keeps the timeout in milliseconds.
  const std::uint64_t timeout_seconds = number_field(document, 2);
  if (timeout_seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return refused();
  const auto per_ip = static_cast<std::uint16_t>(number_field(document, 3));
  if (per_ip > kLargestConnectionsPerIp) return refused();
  auto changed = settings::apply_listener_settings(std::move(settings), std::move(*endpoints), number_field(document, 1),
                                                   settings::LoginTimeout{timeout_seconds, 0});
  if (!changed) return changed;
  changed->max_connections_per_ip = per_ip;
  changed->max_new_logins_per_minute = static_cast<std::uint16_t>(number_field(document, 4));
  changed->reconnect_cooldown_enabled = bool_field(document, 5);
  if (auto ipv6 = given_bool_field(document, 6)) changed->listen_ipv6 = *ipv6;
  return changed;
}

void write_listener_page(const OpenNapSettings& settings, JsonTextWriter& writer) {
  writer.key("endpoints");
  writer.begin_array();
  for (const auto& endpoint : settings.endpoints) {
    writer.begin_object();
    write_text_member(writer, "address", settings::format_ip_address(endpoint.address));
    write_number_member(writer, "port", endpoint.port);
    writer.end_object();
  }
  writer.end_array();
  write_number_member(writer, "maxSessions", settings.max_sessions);
  write_number_member(writer, "loginTimeoutSeconds", settings.login_timeout.seconds);
  write_number_member(writer, "maxConnectionsPerIp", settings.max_connections_per_ip);
  write_number_member(writer, "maxNewLoginsPerMinute", settings.max_new_logins_per_minute);
  write_bool_member(writer, "reconnectCooldownEnabled", settings.reconnect_cooldown_enabled);
  write_bool_member(writer, "listenIpv6", settings.listen_ipv6);
}

// Moves the running listeners to the newest saved endpoints. The target is
// kept by revision, so a slower reconcile of an older save never undoes a
// newer one; the one-permit lock lets one replacement run at a time and no
// lock is held across a database call.
class ListenerReconcile {
 public:
  ListenerReconcile(std::shared_ptr<listener::ListenerRegistry> registry, runtime::Semaphore lock)
      : registry_(std::move(registry)), lock_(std::move(lock)) {}

  runtime::Awaitable<void> follow(settings::OpenNapSettingsRecord saved) {
    {
      std::lock_guard guard(target_mutex_);
      if (saved.revision > target_revision_) {
        target_revision_ = saved.revision;
        target_ = listener::expand_ipv6_wildcard_endpoints(saved.settings.endpoints, saved.settings.listen_ipv6);
      }
    }
    auto permit = co_await lock_.acquire();
    if (!permit) co_return;
    std::vector<settings::SocketEndpoint> target;
    {
      std::lock_guard guard(target_mutex_);
      target = target_;
    }
    co_await registry_->replace(std::move(target), kListenerStopLimit);
  }

 private:
  std::shared_ptr<listener::ListenerRegistry> registry_;
  runtime::Semaphore lock_;  // one permit: one replacement at a time; taken before target_mutex_
  std::mutex target_mutex_;  // guards target_revision_ and target_; a leaf
  std::uint64_t target_revision_ = 0;
  std::vector<settings::SocketEndpoint> target_;
};

// --- Search -------------------------------------------------------------------

// An enabled cap at least 1 (and at most `largest`) keeps its number, a
// disabled one none; false refuses the number.
bool read_switched_cap(const ReadDocument& document, std::size_t switch_index, std::optional<std::uint32_t>& cap,
                       std::uint64_t largest = std::numeric_limits<std::uint32_t>::max()) {
  cap.reset();
  if (!bool_field(document, switch_index)) return true;
  const std::uint64_t value = number_field(document, switch_index + 1);
  if (value == 0 || value > largest) return false;
  cap = static_cast<std::uint32_t>(value);
  return true;
}

SettingsResult<OpenNapSettings> apply_search_page(OpenNapSettings settings, const ReadDocument& document) {
  const auto default_results = number_field(document, 0);
  const auto remote_results = number_field(document, 4);
  if (default_results == 0 || remote_results == 0 ||
      !read_switched_cap(document, 1, settings.search_owner_result_cap) ||
      !read_switched_cap(document, 5, settings.combined_query_rate_limit, kLargestCombinedQueryRate) ||
      !read_switched_cap(document, 7, settings.browse_max_results) ||
      !read_switched_cap(document, 9, settings.remote_browse_max_results)) {
    return refused();
  }
  settings.search_default_results = static_cast<std::uint32_t>(default_results);
  settings.remote_search_enabled = bool_field(document, 3);
  settings.remote_search_max_results = static_cast<std::uint32_t>(remote_results);
  return settings;
}

void write_switched_cap(JsonTextWriter& writer, std::string_view switch_key, std::string_view key,
                        std::optional<std::uint32_t> cap, std::uint32_t shown_when_off) {
  write_bool_member(writer, switch_key, cap.has_value());
  write_number_member(writer, key, cap.value_or(shown_when_off));
}

void write_search_page(const OpenNapSettings& settings, JsonTextWriter& writer) {
  write_number_member(writer, "searchDefaultResults", settings.search_default_results);
  write_switched_cap(writer, "searchPerOwnerResultCapEnabled", "searchPerOwnerResultCap",
                     settings.search_owner_result_cap, kOwnerResultCapShown);
  write_bool_member(writer, "remoteSearchEnabled", settings.remote_search_enabled);
  write_number_member(writer, "remoteSearchMaxResults", settings.remote_search_max_results);
  write_switched_cap(writer, "combinedQueryRateLimitEnabled", "combinedQueryRateLimit",
                     settings.combined_query_rate_limit, kCombinedQueryRateShown);
  write_switched_cap(writer, "browseMaxResultsEnabled", "browseMaxResults", settings.browse_max_results, 0);
  write_switched_cap(writer, "remoteBrowseMaxResultsEnabled", "remoteBrowseMaxResults",
                     settings.remote_browse_max_results, 0);
}

// --- The page table -------------------------------------------------------------

// Who may log in, where the listeners are, and how long a ban lasts.
void add_login_pages(std::vector<SettingsFamily>& pages) {
  pages.push_back({
      .path = "/api/v1/admin/settings/login",
      .name = "login_settings",
      .document = &kLoginSettingsDocument,
      .apply = apply_login_page,
      .write = write_login_page,
      .check_stored = check_login_page_channels,
      .invalid_status = 400,
  });
  pages.push_back({
      .path = "/api/v1/admin/settings/listener",
      .name = "listener_settings",
      .document = &kListenerSettingsDocument,
      .apply = apply_listener_page,
      .write = write_listener_page,
      .invalid_status = 400,
  });
  pages.push_back({
      .path = "/api/v1/admin/settings/ban",
      .name = "ban_settings",
      .document = &kBanSettingsDocument,
      .apply = [](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        // The load replaces a timeout outside this range with its default.
        const auto timeout = number_field(document, 0);
        if (timeout < kSmallestBanTimeout || timeout > kLargestBanTimeout) return refused();
        settings.default_ban_timeout_secs = timeout;
        return settings;
      },
      .write = [](const OpenNapSettings& settings,
                  JsonTextWriter& writer) { write_number_member(writer, "defaultBanTimeoutSecs", settings.default_ban_timeout_secs); },
      .invalid_status = 400,
  });
}

// Private messages and the MsgServ user.
void add_message_pages(std::vector<SettingsFamily>& pages) {
  pages.push_back({
      .path = "/api/v1/admin/settings/private-message",
      .name = "private_message_settings",
      .document = &kPrivateMessageSettingsDocument,
      .apply = [](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        const auto limit = number_field(document, 0);
        if (limit == 0) return refused();
        settings.private_message_byte_limit = static_cast<std::uint16_t>(limit);
        return settings;
      },
      .write = [](const OpenNapSettings& settings,
                  JsonTextWriter& writer) { write_number_member(writer, "byteLimit", settings.private_message_byte_limit); },
      .invalid_status = 400,
  });
  pages.push_back(switch_settings_page("/api/v1/admin/settings/msgserv", "msgserv_settings", &kMsgServSettingsDocument,
                                       &OpenNapSettings::enable_msgserv));
}

// What searches answer and what a user must share and may ask for.
void add_share_pages(std::vector<SettingsFamily>& pages) {
  pages.push_back({
      .path = "/api/v1/admin/settings/search",
      .name = "search_settings",
      .document = &kSearchSettingsDocument,
      .apply = apply_search_page,
      .write = write_search_page,
      .invalid_status = 400,
  });
  pages.push_back({
      .path = "/api/v1/admin/settings/minimum-share",
      .name = "minimum_share_settings",
      .document = &kMinimumShareSettingsDocument,
      .apply = [](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        settings.min_share_ban_files = given_number_field(document, 0);
        settings.min_share_ban_bytes = given_number_field(document, 1);
        settings.min_share_leech_files = given_number_field(document, 2);
        settings.min_share_leech_bytes = given_number_field(document, 3);
        settings.min_share_grace_secs = number_field(document, 4);
        settings.min_share_ban_combination = word_field<settings::MinShareCombination>(document, 5);
        settings.min_share_leech_combination = word_field<settings::MinShareCombination>(document, 6);
        return settings;
      },
      .write =
          [](const OpenNapSettings& settings, JsonTextWriter& writer) {
            write_optional_member(writer, "banMinFiles", settings.min_share_ban_files);
            write_optional_member(writer, "banMinBytes", settings.min_share_ban_bytes);
            write_optional_member(writer, "leechMinFiles", settings.min_share_leech_files);
            write_optional_member(writer, "leechMinBytes", settings.min_share_leech_bytes);
            write_number_member(writer, "graceSecs", settings.min_share_grace_secs);
            write_word_member(writer, "banCombination", settings.min_share_ban_combination);
            write_word_member(writer, "leechCombination", settings.min_share_leech_combination);
          },
      .invalid_status = 400,
  });
  pages.push_back({
      .path = "/api/v1/admin/settings/transfer-request-limit",
      .name = "transfer_request_limit_settings",
      .document = &kTransferRequestSettingsDocument,
      .apply = [](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        const auto window = number_field(document, 1);
        const auto count = number_field(document, 2);
        const auto duration = number_field(document, 3);
        if (window == 0 || count == 0 || duration == 0) return refused();
        settings.transfer_request_limit_enabled = bool_field(document, 0);
        settings.transfer_request_window_minutes = static_cast<std::uint32_t>(window);
        settings.transfer_request_count = static_cast<std::uint32_t>(count);
        settings.transfer_request_block_duration = static_cast<std::uint32_t>(duration);
        settings.transfer_request_block_unit = word_field<settings::TransferRequestBlockUnit>(document, 4);
        settings.transfer_request_block_method = word_field<settings::TransferRequestBlockMethod>(document, 5);
        settings.transfer_request_ban_minutes =
            static_cast<std::uint32_t>(given_number_field(document, 6).value_or(kTransferBanMinutesDefault));
        return settings;
      },
      .write =
          [](const OpenNapSettings& settings, JsonTextWriter& writer) {
            write_bool_member(writer, "enabled", settings.transfer_request_limit_enabled);
            write_number_member(writer, "windowMinutes", settings.transfer_request_window_minutes);
            write_number_member(writer, "requestCount", settings.transfer_request_count);
            write_number_member(writer, "blockDuration", settings.transfer_request_block_duration);
            write_word_member(writer, "blockUnit", settings.transfer_request_block_unit);
            write_word_member(writer, "method", settings.transfer_request_block_method);
            write_number_member(writer, "banMinutes", settings.transfer_request_ban_minutes);
          },
      .invalid_status = 400,
  });
  pages.push_back({
      .path = "/api/v1/admin/settings/share-limits",
      .name = "share_limits_settings",
      .document = &kShareLimitSettingsDocument,
      .apply = [](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        const auto per_user = given_number_field(document, 0);
        const auto total = given_number_field(document, 1);
        if (per_user == std::optional<std::uint64_t>(0) || total == std::optional<std::uint64_t>(0)) return refused();
        settings.share_per_user_cap = per_user;
        settings.share_server_total_cap = total;
        settings.share_search_paused = given_bool_field(document, 2).value_or(false);
        return settings;
      },
      .write =
          [](const OpenNapSettings& settings, JsonTextWriter& writer) {
            write_optional_member(writer, "perUserCap", settings.share_per_user_cap);
            write_optional_member(writer, "serverTotalCap", settings.share_server_total_cap);
            write_bool_member(writer, "shareSearchPaused", settings.share_search_paused);
          },
      .invalid_status = 400,
  });
}

// The extended-report listener and the clients refused at login.
void add_client_pages(std::vector<SettingsFamily>& pages) {
  pages.push_back({
      .path = "/api/v1/admin/settings/extended-report",
      .name = "extended_report_settings",
      .document = &kExtendedReportSettingsDocument,
      .apply = [](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        // The load would read port 0 as the built-in 1228.
        const auto port = number_field(document, 1);
        if (port == 0) return refused();
        settings.extended_report_enabled = bool_field(document, 0);
        settings.extended_report_port = static_cast<std::uint16_t>(port);
        settings.extended_report_hide_small_or_hub = bool_field(document, 2);
        settings.extended_report_true_stats = bool_field(document, 3);
        return settings;
      },
      .write =
          [](const OpenNapSettings& settings, JsonTextWriter& writer) {
            write_bool_member(writer, "enabled", settings.extended_report_enabled);
            write_number_member(writer, "port", settings.extended_report_port);
            write_bool_member(writer, "hideSmallOrHub", settings.extended_report_hide_small_or_hub);
            write_bool_member(writer, "trueStats", settings.extended_report_true_stats);
          },
      .invalid_status = 400,
  });
  pages.push_back({
      .path = "/api/v1/admin/settings/client-blocklist",
      .name = "client_blocklist_settings",
      .document = &kClientBlocklistSettingsDocument,
      .apply = [](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        return settings::apply_client_block_rules(std::move(settings), list_field<settings::ClientBlockRule>(document, 0));
      },
      .write =
          [](const OpenNapSettings& settings, JsonTextWriter& writer) {
            writer.key("rules");
            writer.begin_array();
            for (const auto& rule : settings.client_block_rules) settings::write_client_block_rule(writer, rule);
            writer.end_array();
          },
      .invalid_status = 400,
  });
}

std::vector<SettingsFamily> runtime_page_table() {
  std::vector<SettingsFamily> pages;
  add_login_pages(pages);
  add_message_pages(pages);
  add_share_pages(pages);
  add_client_pages(pages);
  return pages;
}

}  // namespace

const documents::DocumentSpec kLoginSettingsDocument{"LoginSettingsDocument", kLoginFields, true};
const documents::DocumentSpec kListenerSettingsDocument{"ListenerSettingsDocument", kListenerFields, true};
const documents::DocumentSpec kBanSettingsDocument{"BanSettingsDocument", kBanFields, true};
const documents::DocumentSpec kPrivateMessageSettingsDocument{"PrivateMessageSettingsDocument", kPrivateMessageFields,
                                                              true};
const documents::DocumentSpec kMsgServSettingsDocument{"MsgServSettingsDocument", kEnabledFields, true};
const documents::DocumentSpec kSearchSettingsDocument{"SearchSettingsDocument", kSearchFields, true};
const documents::DocumentSpec kMinimumShareSettingsDocument{"MinimumShareSettingsDocument", kMinimumShareFields, true};
const documents::DocumentSpec kTransferRequestSettingsDocument{"TransferRequestSettingsDocument",
                                                               kTransferRequestFields, true};
const documents::DocumentSpec kShareLimitSettingsDocument{"ShareLimitSettingsDocument", kShareLimitFields, true};
const documents::DocumentSpec kExtendedReportSettingsDocument{"ExtendedReportSettingsDocument", kExtendedReportFields,
                                                              true};
const documents::DocumentSpec kClientBlocklistSettingsDocument{"ClientBlocklistSettingsDocument",
                                                               kClientBlocklistFields, true};

void add_runtime_settings_pages(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                                RuntimePageParts parts) {
  std::shared_ptr<ListenerReconcile> reconcile;
  if (parts.listeners) {
    auto lock = runtime::Semaphore::create(1);
    if (lock) reconcile = std::make_shared<ListenerReconcile>(std::move(parts.listeners), std::move(*lock));
  }
  for (auto& page : runtime_page_table()) {
    if (page.path == "/api/v1/admin/settings/listener" && reconcile) {
      page.after_save = [reconcile](settings::OpenNapSettingsRecord saved) {
        return reconcile->follow(std::move(saved));
      };
    }
    add_settings_family(router, state, std::make_shared<const SettingsFamily>(std::move(page)));
  }
}

}  // namespace brellix::admin
