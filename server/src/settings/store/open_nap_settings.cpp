#include "settings/store/open_nap_settings.h"

#include <cctype>

#include "persistence/account_name_rule.h"
#include "settings/store/neighbour_services.h"
#include "support/text_codec.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::settings {

namespace {

constexpr std::uint64_t kLimitMax = 65535;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RoleLabelSet canonical_role_labels() { return {"Leech", "User", "Moderator", "Admin", "Elite", "Console"}; }

std::string format_server_id(const ServerId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[id[i] >> 4]);
    text.push_back(kDigits[id[i] & 0x0f]);
  }
  return text;
}

std::optional<ServerId> parse_server_id(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  ServerId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

std::string first_word(std::string_view text) { return std::string(support::first_white_space_word(text)); }

ConsentSettings consent_settings_for_locale(ProtocolLocale locale) {
  ConsentSettings consent;
  consent.body = std::string(texts::lookup_protocol_text(texts::Key::CONSENT_DEFAULT_BODY, locale));
  consent.accept_phrase = std::string(support::trim_white_space(texts::lookup_protocol_text(texts::Key::CONSENT_ACCEPT_PHRASE, locale)));
  return consent;
}

OpenNapSettings follow_protocol_locale_defaults(OpenNapSettings settings, ProtocolLocale from) {
  const ProtocolLocale to = settings.protocol_locale;
  if (to == from) return settings;
  // Each text as the first start stores it for a locale: the built-in
  // default, or the one an installed pack gave it then.
  auto untouched = [from](std::string_view stored, texts::Key key, auto shape) {
    return stored == shape(texts::builtin_protocol_text(key, from)) || stored == shape(texts::lookup_protocol_text(key, from));
  };
  const auto whole = [](std::string_view text) { return std::string(text); };
  const auto trimmed = [](std::string_view text) { return std::string(support::trim_white_space(text)); };
  const auto word = [](std::string_view text) { return first_word(text); };
  if (untouched(settings.consent.body, texts::Key::CONSENT_DEFAULT_BODY, whole)) {
    settings.consent.body = whole(texts::lookup_protocol_text(texts::Key::CONSENT_DEFAULT_BODY, to));
  }
  if (untouched(settings.consent.accept_phrase, texts::Key::CONSENT_ACCEPT_PHRASE, trimmed)) {
    settings.consent.accept_phrase = trimmed(texts::lookup_protocol_text(texts::Key::CONSENT_ACCEPT_PHRASE, to));
  }
  if (untouched(settings.invite_alias, texts::Key::INVITE_ALIAS, word)) {
    settings.invite_alias = word(texts::lookup_protocol_text(texts::Key::INVITE_ALIAS, to));
  }
  return settings;
}

ConsentDocument consent_document_of(const ConsentSettings& consent) {
  ConsentDocument document;
  document.enabled = consent.enabled;
  document.body = consent.body;
  document.accept_phrase = consent.accept_phrase;
  document.chat_block = consent.chat_block;
  document.transfer_block = consent.transfer_block;
  document.mistype_ban_enabled = consent.mistype_ban_enabled;
  document.mistype_ban_attempts = consent.mistype_ban_attempts;
  document.mistype_ban_hours = consent.mistype_ban_hours;
  document.retention_days = consent.retention_days;
  return document;
}

SettingsResult<OpenNapSettings> new_settings_snapshot(std::vector<SocketEndpoint> endpoints,
                                                      std::uint64_t max_sessions, std::uint64_t max_payload,
                                                      std::uint64_t login_timeout_seconds,
                                                      std::uint32_t login_timeout_nanoseconds,
                                                      std::string server_fqdn, ProtocolLocale locale,
                                                      bool allow_unregistered,
                                                      std::optional<std::string> common_password,
                                                      std::uint64_t unregistered_level) {
  if (max_sessions == 0 || max_sessions > kLimitMax || max_payload == 0 || max_payload > kLimitMax) {
    return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  if (login_timeout_seconds == 0 && login_timeout_nanoseconds == 0) {
    return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  if (!server_identity_frames_fit(server_fqdn, max_payload)) {
    return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  if (unregistered_level > 1) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);

  OpenNapSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.max_sessions = max_sessions;
  settings.max_payload = max_payload;
  settings.login_timeout = LoginTimeout{login_timeout_seconds, login_timeout_nanoseconds};
  settings.server_fqdn = std::move(server_fqdn);
  settings.protocol_locale = locale;
  settings.allow_unregistered = allow_unregistered;
  settings.retained_common_password_hash = common_password;
  settings.common_password = std::move(common_password);
  settings.unregistered_level = unregistered_level;
  settings.invite_alias = first_word(texts::lookup_protocol_text(texts::Key::INVITE_ALIAS, locale));
  settings.consent = consent_settings_for_locale(locale);
  settings.role_display_names = canonical_role_labels();
  return settings;
}

SettingsResult<OpenNapSettings> default_settings_snapshot(std::string server_fqdn) {
  std::vector<SocketEndpoint> endpoints{SocketEndpoint{IpAddress::v4(0, 0, 0, 0), 8888}};
  auto settings = new_settings_snapshot(std::move(endpoints), 1000, 65535, 60, 0, std::move(server_fqdn),
                                        ProtocolLocale::JaJp, false, std::nullopt, 1);
  if (!settings) return settings;
  auto uuid = support::uuid_v4_text();
  if (!uuid) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  std::string digits;
  for (char c : *uuid) {
    if (c != '-') digits.push_back(c);
  }
  return set_console_username(std::move(*settings), "Console-" + digits.substr(0, 8));
}

SettingsResult<OpenNapSettings> set_console_username(OpenNapSettings settings, std::string name) {
  if (!persistence::account_name_is_valid(name, settings.allow_two_byte_username)) {
    return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  settings.console_username = std::move(name);
  return settings;
}

OpenNapSettings clone_settings_snapshot(const OpenNapSettings& settings) { return settings; }

}  // namespace brellix::settings
