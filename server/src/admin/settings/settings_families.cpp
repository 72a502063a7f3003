#include "admin/settings/settings_families.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "admin/errors.h"
#include "protocol/text_payload.h"
#include "settings/runtime_document.h"
#include "settings/store/settings_error.h"
#include "settings/store/settings_setters.h"
#include "settings/store/snapshot_documents.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using documents::ReadDocument;
using settings::JsonTextWriter;
using settings::OpenNapSettings;
using settings::SettingsResult;

constexpr std::size_t kLevelCount = 6;

constexpr std::array<FieldSpec, 1> kLevelNamesFields = {
    {{"roleDisplayNames", FieldKind::TextList, documents::Presence::Required, {}, nullptr, kLevelCount}}};
constexpr std::array<FieldSpec, 5> kAnnouncementFields = {{
    {"enabled", FieldKind::Boolean},
    {"intervalDays", FieldKind::U16},
    {"maxDeliveries", FieldKind::U32},
    {"sender", FieldKind::Text},
    {"body", FieldKind::Text},
}};
constexpr std::array<FieldSpec, 9> kConsentFields = {{
    {"enabled", FieldKind::Boolean},
    {"body", FieldKind::Text},
    {"acceptPhrase", FieldKind::Text},
    {"chatBlock", FieldKind::Boolean},
    {"transferBlock", FieldKind::Boolean},
    {"mistypeBanEnabled", FieldKind::Boolean},
    {"mistypeBanAttempts", FieldKind::U16},
    {"mistypeBanHours", FieldKind::U16},
    {"retentionDays", FieldKind::U16},
}};
constexpr std::array<FieldSpec, 2> kLocal2GlobalFields = {{
    {"moderatorOnly", FieldKind::Boolean},
    {"externalAddress", FieldKind::Ipv4, Presence::DefaultedOrNull},
}};
constexpr std::array<FieldSpec, 1> kEnabledFields = {{{"enabled", FieldKind::Boolean}}};
constexpr std::array<FieldSpec, 1> kMotdFields = {{{"body", FieldKind::Text}}};
constexpr std::array<FieldSpec, 3> kLoginNoticeFields = {{
    {"enabled", FieldKind::Boolean},
    {"sender", FieldKind::Text},
    {"body", FieldKind::Text},
}};

const std::string& text_at(const ReadDocument& document, std::size_t index) {
  return std::get<std::string>(document[index]);
}
bool bool_at(const ReadDocument& document, std::size_t index) { return std::get<bool>(document[index]); }
std::uint64_t number_at(const ReadDocument& document, std::size_t index) {
  return std::get<std::uint64_t>(document[index]);
}

std::uint64_t larger_wire_length(std::string_view text) {
  const auto cp932 = protocol::encode_text(text, protocol::Encoding::Cp932);
  const std::uint64_t utf8 = text.size();
  return cp932 ? std::max<std::uint64_t>(utf8, cp932->size()) : utf8;
}

std::optional<std::uint64_t> notice_size(bool enabled, std::string_view sender, std::string_view body) {
  if (!enabled || body.empty()) return std::nullopt;
  return measure_text_payload_bytes(sender, body);
}

// Level names: the reader gives exactly six.
SettingsResult<OpenNapSettings> apply_level_names(OpenNapSettings settings, const ReadDocument& document) {
  const auto& names = std::get<std::vector<std::string>>(document[0]);
  settings::RoleLabelSet labels;
  std::copy_n(names.begin(), kLevelCount, labels.begin());
  return settings::apply_role_display_names(std::move(settings), std::move(labels));
}
void write_level_names(const OpenNapSettings& settings, JsonTextWriter& writer) {
  writer.key("roleDisplayNames");
  writer.begin_array();
  for (const auto& name : settings.role_display_names) writer.string_value(name);
  writer.end_array();
}

// Announcement.
SettingsResult<OpenNapSettings> apply_announcement(OpenNapSettings settings, const ReadDocument& document) {
  return settings::apply_announcement_settings(
      std::move(settings), bool_at(document, 0), static_cast<std::uint16_t>(number_at(document, 1)),
      static_cast<std::uint32_t>(number_at(document, 2)), text_at(document, 3), text_at(document, 4));
}
void write_announcement(const OpenNapSettings& settings, JsonTextWriter& writer) {
  write_bool_member(writer, "enabled", settings.announcement_enabled);
  write_number_member(writer, "intervalDays", settings.announcement_interval_days);
  write_number_member(writer, "maxDeliveries", settings.announcement_max_deliveries);
  write_text_member(writer, "sender", settings.announcement_sender);
  write_text_member(writer, "body", settings.announcement_body);
}
std::optional<std::uint64_t> measure_announcement(const OpenNapSettings& settings) {
  return notice_size(settings.announcement_enabled, settings.announcement_sender, settings.announcement_body);
}

// Consent.
SettingsResult<OpenNapSettings> apply_consent(OpenNapSettings settings, const ReadDocument& document) {
  settings::ConsentSettings consent;
  consent.enabled = bool_at(document, 0);
  consent.body = text_at(document, 1);
  consent.accept_phrase = text_at(document, 2);
  consent.chat_block = bool_at(document, 3);
  consent.transfer_block = bool_at(document, 4);
  consent.mistype_ban_enabled = bool_at(document, 5);
  consent.mistype_ban_attempts = static_cast<std::uint16_t>(number_at(document, 6));
  consent.mistype_ban_hours = static_cast<std::uint16_t>(number_at(document, 7));
  consent.retention_days = static_cast<std::uint16_t>(number_at(document, 8));
  return settings::apply_consent_settings(std::move(settings), std::move(consent));
}
void write_consent(const OpenNapSettings& settings, JsonTextWriter& writer) {
  const auto& consent = settings.consent;
  write_bool_member(writer, "enabled", consent.enabled);
  write_text_member(writer, "body", consent.body);
  write_text_member(writer, "acceptPhrase", consent.accept_phrase);
  write_bool_member(writer, "chatBlock", consent.chat_block);
  write_bool_member(writer, "transferBlock", consent.transfer_block);
  write_bool_member(writer, "mistypeBanEnabled", consent.mistype_ban_enabled);
  write_number_member(writer, "mistypeBanAttempts", consent.mistype_ban_attempts);
  write_number_member(writer, "mistypeBanHours", consent.mistype_ban_hours);
  write_number_member(writer, "retentionDays", consent.retention_days);
}
std::optional<std::uint64_t> measure_consent(const OpenNapSettings& settings) {
  const auto& consent = settings.consent;
  return measure_consent_notice_bytes(consent.enabled, consent.body, consent.accept_phrase,
                                      settings.login_message_sender);
}

// Local2global.
// The address replaces users' private ones in public: one that is itself
// private, loopback, link-local or unspecified is refused.
SettingsResult<OpenNapSettings> apply_local2global(OpenNapSettings settings, const ReadDocument& document) {
  std::optional<settings::Ipv4Address> address;
  if (const auto* text = std::get_if<std::string>(&document[1])) address = settings::parse_ipv4_address(*text);
  if (address && settings::is_refused_local2global_address(*address)) {
    return settings::settings_failure(settings::OpenNapSettingsErrorKind::InvalidSettings);
  }
  settings.local2global_moderator_only = bool_at(document, 0);
  settings.local2global_external_address = address;
  return settings;
}
void write_local2global(const OpenNapSettings& settings, JsonTextWriter& writer) {
  write_bool_member(writer, "moderatorOnly", settings.local2global_moderator_only);
  writer.key("externalAddress");
  if (settings.local2global_external_address) {
    writer.string_value(settings::format_ipv4_address(*settings.local2global_external_address));
  } else {
    writer.null_value();
  }
}

// Leech history.
SettingsResult<OpenNapSettings> apply_leech_history(OpenNapSettings settings, const ReadDocument& document) {
  settings.leech_history_persistence = bool_at(document, 0);
  return settings;
}
void write_leech_history(const OpenNapSettings& settings, JsonTextWriter& writer) {
  write_bool_member(writer, "enabled", settings.leech_history_persistence);
}

// OpenNap TLS.
SettingsResult<OpenNapSettings> apply_open_nap_tls(OpenNapSettings settings, const ReadDocument& document) {
  settings.open_nap_tls_enabled = bool_at(document, 0);
  return settings;
}
void write_open_nap_tls(const OpenNapSettings& settings, JsonTextWriter& writer) {
  write_bool_member(writer, "enabled", settings.open_nap_tls_enabled);
}

std::int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The client listener's certificate as clients are offered it now; no
// database access, no error answer.
http::Response open_nap_tls_certificate_answer(settings::OpenNapSettingsControl& control) {
  const auto status = settings::current_client_tls_certificate_status(control, unix_seconds_now());
  JsonTextWriter writer;
  writer.begin_object();
  write_text_member(writer, "state", status.state);
  writer.key("certificate");
  if (status.certificate) {
    writer.begin_object();
    write_text_member(writer, "kind", status.certificate->kind);
    write_text_member(writer, "fingerprint", status.certificate->fingerprint);
    write_text_member(writer, "notAfter", status.certificate->not_after);
    writer.end_object();
  } else {
    writer.null_value();
  }
  writer.end_object();
  return json_response(200, writer.take());
}

// MOTD.
SettingsResult<OpenNapSettings> apply_motd(OpenNapSettings settings, const ReadDocument& document) {
  return settings::set_motd(std::move(settings), text_at(document, 0));
}
void write_motd(const OpenNapSettings& settings, JsonTextWriter& writer) {
  write_text_member(writer, "body", settings.motd);
}

// Login notice.
SettingsResult<OpenNapSettings> apply_login_notice(OpenNapSettings settings, const ReadDocument& document) {
  return settings::apply_login_notice_settings(std::move(settings), bool_at(document, 0), text_at(document, 1),
                                               text_at(document, 2));
}
void write_login_notice(const OpenNapSettings& settings, JsonTextWriter& writer) {
  write_bool_member(writer, "enabled", settings.login_notice_enabled);
  write_text_member(writer, "sender", settings.login_message_sender);
  write_text_member(writer, "body", settings.login_notice_body);
}
std::optional<std::uint64_t> measure_login_notice(const OpenNapSettings& settings) {
  return notice_size(settings.login_notice_enabled, settings.login_message_sender, settings.login_notice_body);
}

// A family of the table: every refusal 422 "invalid_<name>".
SettingsFamily family_of(std::string_view path, std::string_view name, const documents::DocumentSpec* document,
                         decltype(SettingsFamily::check_document) check, decltype(SettingsFamily::apply) apply,
                         decltype(SettingsFamily::write) write, decltype(SettingsFamily::measure) measure) {
  SettingsFamily family;
  family.path = path;
  family.name = name;
  family.document = document;
  family.check_document = std::move(check);
  family.apply = std::move(apply);
  family.write = std::move(write);
  family.measure = std::move(measure);
  return family;
}

std::vector<SettingsFamily> family_table() {
  std::vector<SettingsFamily> families;
  families.push_back(family_of("/api/v1/admin/settings/level-names", "level_names", &kLevelNamesDocument,
                               nullptr, apply_level_names, write_level_names, nullptr));
  families.push_back(family_of("/api/v1/admin/settings/announcement", "announcement_settings", &kAnnouncementDocument,
                               nullptr, apply_announcement, write_announcement, measure_announcement));
  families.push_back(family_of("/api/v1/admin/settings/consent", "consent_settings", &kConsentDocument, nullptr,
                               apply_consent, write_consent, measure_consent));
  families.push_back(family_of("/api/v1/admin/settings/local2global", "local2global_settings", &kLocal2GlobalDocument,
                               nullptr, apply_local2global, write_local2global, nullptr));
  families.push_back(family_of("/api/v1/admin/settings/leech-history", "leech_history_settings", &kLeechHistoryDocument,
                               nullptr, apply_leech_history, write_leech_history, nullptr));
  families.push_back(family_of("/api/v1/admin/settings/zozi-diz-tls", "open_nap_tls_settings", &kOpenNapTlsDocument,
                               nullptr, apply_open_nap_tls, write_open_nap_tls, nullptr));
  families.push_back(
      family_of("/api/v1/admin/settings/motd", "motd_settings", &kMotdDocument, nullptr, apply_motd, write_motd,
                [](const OpenNapSettings& settings) { return measure_motd_payload_bytes(settings.motd); }));
  families.push_back(family_of("/api/v1/admin/settings/login-notice", "login_notice_settings", &kLoginNoticeDocument,
                               nullptr, apply_login_notice, write_login_notice, measure_login_notice));
  return families;
}

}  // namespace

const documents::DocumentSpec kLevelNamesDocument{"LevelNamesDocument", kLevelNamesFields, true};
const documents::DocumentSpec kAnnouncementDocument{"AnnouncementDocument", kAnnouncementFields, true};
const documents::DocumentSpec kConsentDocument{"ConsentDocument", kConsentFields, true};
const documents::DocumentSpec kLocal2GlobalDocument{"Local2GlobalDocument", kLocal2GlobalFields, true};
const documents::DocumentSpec kLeechHistoryDocument{"LeechHistoryDocument", kEnabledFields, true};
const documents::DocumentSpec kOpenNapTlsDocument{"OpenNapTlsDocument", kEnabledFields, true};
const documents::DocumentSpec kMotdDocument{"MotdDocument", kMotdFields, true};
const documents::DocumentSpec kLoginNoticeDocument{"LoginNoticeDocument", kLoginNoticeFields, true};

std::optional<std::uint64_t> measure_motd_payload_bytes(std::string_view motd) {
  std::optional<std::uint64_t> largest;
  std::size_t start = 0;
  while (start < motd.size()) {
    const std::size_t end = std::min(motd.find('\n', start), motd.size());
    std::string_view line = motd.substr(start, end - start);
    if (end < motd.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(';')) largest = std::max(largest.value_or(0), larger_wire_length(line));
    start = end + 1;
  }
  return largest;
}

http::Router settings_families_routes(std::shared_ptr<const SettingsFrameState> state,
                                      std::shared_ptr<pellar_link::PellarLink> link) {
  http::Router router;
  for (auto& family : family_table()) {
    add_settings_family(router, state, std::make_shared<const SettingsFamily>(std::move(family)));
  }
  add_server_name_family(router, state, std::move(link));
  router.route(kOpenNapTlsCertificatePath, "GET", [state](http::Request request) -> runtime::Awaitable<http::Response> {
    co_return request.extensions.get<AuthenticatedAdmin>() == nullptr
        ? settings_unauthenticated_response()
        : open_nap_tls_certificate_answer(*state->control);
  });
  return router;
}

}  // namespace brellix::admin
