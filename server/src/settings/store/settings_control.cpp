#include "settings/store/settings_control.h"

#include <limits>
#include <utility>

#include "settings/store/live_protocol_locale.h"
#include "settings/store/session_settings_watch.h"
#include "settings/store/text_checks.h"

namespace brellix::settings {

namespace {

constexpr std::uint64_t kMebibyte = 1048576;

std::string optional_quotient_text(const std::optional<std::uint64_t>& value, std::uint64_t divisor) {
  return value ? std::to_string(*value / divisor) : std::string("0");
}

template <typename T, typename Write>
void write_cell(runtime::PoisonableSharedMutex<T>& cell, Write write) {
  if (auto guard = cell.write()) write(**guard);
}

template <typename T, typename Write>
void write_link(runtime::PoisonableMutex<T>& link, Write write) {
  if (auto guard = link.lock()) write(**guard);
}

TransferRequestLimits transfer_limits_of(const OpenNapSettings& s) {
  return TransferRequestLimits{s.transfer_request_window_minutes, s.transfer_request_count,
                               s.transfer_request_block_duration, s.transfer_request_ban_minutes,
                               s.transfer_request_block_unit,     s.transfer_request_block_method,
                               s.transfer_request_limit_enabled};
}

ShareLimits share_limits_of(const OpenNapSettings& s) {
  return ShareLimits{s.share_per_user_cap, s.share_server_total_cap, s.share_search_paused};
}

AnnouncementSettings announcement_of(const OpenNapSettings& s) {
  return AnnouncementSettings{s.announcement_sender,         s.announcement_body,
                              s.announcement_revision,       s.announcement_max_deliveries,
                              s.announcement_interval_days,  s.announcement_enabled};
}

ChatFloodSettings chat_flood_of(const OpenNapSettings& s) {
  return ChatFloodSettings{s.chat_flood_window_seconds, s.chat_flood_same_message_count,
                           s.chat_flood_total_message_count, s.chat_flood_mute_minutes, s.chat_flood_enabled};
}

ConnectionLimits connection_limits_of(const OpenNapSettings& s) {
  return ConnectionLimits{s.max_connections_per_ip, s.max_new_logins_per_minute, s.reconnect_cooldown_enabled};
}

std::uint8_t minimum_password_length_of(const OpenNapSettings& s) {
  return s.password_minimum_length_enabled ? s.password_minimum_length : 0;
}

}  // namespace

SettingsResult<OpenNapSessionSettings> build_session_settings(const OpenNapSettings& s, std::uint64_t revision) {
  if (s.unregistered_level > 1) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  if (s.server_fqdn.empty() || has_control_character(s.server_fqdn)) {
    return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  }
  OpenNapSessionSettings out;
  out.revision = revision;
  out.unregistered_level = s.unregistered_level;
  out.allow_unregistered = s.allow_unregistered;
  out.common_password = s.common_password;
  out.protocol_locale = s.protocol_locale;
  out.login_message_sender = s.login_message_sender;
  out.login_notice_enabled = s.login_notice_enabled;
  out.login_notice_body = s.login_notice_body;
  out.motd = s.motd;
  out.client_block_rules = s.client_block_rules;
  out.block_transfer_port = s.block_transfer_port;
  out.blocked_transfer_ports = s.blocked_transfer_ports;
  out.enable_trap_port = s.enable_trap_port;
  out.trap_ports = s.trap_ports;
  out.consent = s.consent;
  out.min_share = optional_quotient_text(s.min_share_ban_files, 1);
  out.min_share_size = optional_quotient_text(s.min_share_ban_bytes, kMebibyte);
  out.max_share = optional_quotient_text(s.share_per_user_cap, 1);
  out.server_fqdn = s.server_fqdn;
  out.display_name = s.display_name;
  return out;
}

SearchLimits search_limits_of(const OpenNapSettings& s) {
  SearchLimits limits;
  limits.owner_result_cap_present = s.search_owner_result_cap.has_value();
  limits.owner_result_cap = s.search_owner_result_cap.value_or(0);
  limits.remote_browse_cap_present = s.remote_browse_max_results.has_value();
  limits.remote_browse_cap = s.remote_browse_max_results.value_or(0);
  limits.search_term_limit = 256;
  limits.default_results = s.search_default_results;
  limits.max_results = s.search_default_results;
  limits.browse_max_results =
      s.browse_max_results ? *s.browse_max_results : std::numeric_limits<std::uint64_t>::max();
  limits.remote_search_max_results = s.remote_search_max_results;
  limits.combined_query_rate_limit = s.combined_query_rate_limit.value_or(0);
  limits.remote_search_enabled = s.remote_search_enabled;
  limits.browse_unlimited = !s.browse_max_results.has_value();
  limits.reserved_flag = false;
  return limits;
}

std::uint64_t local2global_word(const OpenNapSettings& s) {
  std::uint64_t word = 0;
  if (s.local2global_external_address) {
    const auto& o = s.local2global_external_address->octets;
    word = (std::uint64_t{o[0]} << 24) | (std::uint64_t{o[1]} << 16) | (std::uint64_t{o[2]} << 8) | o[3];
  }
  if (s.local2global_moderator_only) word |= std::uint64_t{1} << 32;
  return word;
}

std::uint64_t login_timeout_millis_saturating(const LoginTimeout& timeout) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (timeout.seconds > kMax / 1000) return kMax;
  const std::uint64_t whole = timeout.seconds * 1000;
  const std::uint64_t rest = timeout.nanoseconds / 1000000;
  if (whole > kMax - rest) return kMax;
  return whole + rest;
}

RoleLabelSet new_level_names(const RoleLabelSet& role_labels) {
  RoleLabelSet names = canonical_role_labels();
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = role_labels[i];
  return names;
}

SessionSettingsWatch::SessionSettingsWatch(SessionSettingsPointer initial)
    : SessionSettingsWatch(runtime::make_watch(std::move(initial))) {}

SessionSettingsWatch::SessionSettingsWatch(
    std::pair<runtime::WatchSender<SessionSettingsPointer>, runtime::WatchReceiver<SessionSettingsPointer>> ends)
    : sender_(std::move(ends.first)), keeper_(std::move(ends.second)) {
  sender_.read([this](const SessionSettingsPointer& held) {
    consent_enabled_.store(held && held->consent.enabled, std::memory_order_release);
  });
}

bool SessionSettingsWatch::offer(SessionSettingsPointer next) {
  return sender_.send_if_modified([&](SessionSettingsPointer& held) {
    if (held && held->revision >= next->revision) return false;
    held = std::move(next);
    consent_enabled_.store(held->consent.enabled, std::memory_order_release);
    return true;
  });
}

OpenNapSettingsControl::OpenNapSettingsControl(const OpenNapSettingsRecord& record) {
  const auto& s = record.settings;
  auto session = build_session_settings(s, record.revision);
  OpenNapSessionSettings initial = session ? std::move(*session) : OpenNapSessionSettings{};
  initial.revision = record.revision;
  session_watch_ = std::make_unique<SessionSettingsWatch>(
      std::make_shared<const OpenNapSessionSettings>(std::move(initial)));
  operators_shown.store(s.show_operators);
  write_cell(console_name, [&](std::string& v) { v = s.console_username; });
  console_speed.store(s.console_speed);
  write_cell(invite_alias, [&](std::string& v) { v = s.invite_alias; });
  private_message_limit.store(s.private_message_byte_limit);
  *transfer_request_limits.lock_ignoring_poison() = transfer_limits_of(s);
  *share_limits.lock_ignoring_poison() = share_limits_of(s);
  channel_rtf.store(s.channel_rtf_enabled);
  channel_hash_prefix.store(s.prepend_channel_hash);
  write_cell(keyword_autojoin, [&](KeywordAutojoin& v) {
    v = KeywordAutojoin{s.keyword_file_autojoin_enabled, s.keyword_file_autojoin_prefix};
  });
  message_service.store(s.enable_msgserv);
  minimum_password_length.store(minimum_password_length_of(s));
  write_cell(forced_entry, [&](ForceEnterSettings& v) { v = s.force_enter; });
  write_cell(announcement, [&](AnnouncementSettings& v) { v = announcement_of(s); });
  write_cell(level_names, [&](RoleLabelSet& v) { v = new_level_names(s.role_display_names); });
  write_cell(login_message_sender, [&](std::string& v) { v = s.login_message_sender; });
  write_cell(chat_flood, [&](ChatFloodSettings& v) { v = chat_flood_of(s); });
  write_cell(connection_limits, [&](ConnectionLimits& v) { v = connection_limits_of(s); });
  write_cell(search_limits, [&](SearchLimits& v) { v = search_limits_of(s); });
  published_revision_.store(record.revision);
}

OpenNapSettingsControl::~OpenNapSettingsControl() = default;

std::shared_ptr<const OpenNapSessionSettings> OpenNapSettingsControl::session_settings() const {
  return session_watch_->current();
}

bool OpenNapSettingsControl::consent_enabled() const { return session_watch_->consent_enabled(); }

LiveProtocolLocale::operator ProtocolLocale() const {
  if (auto control = control_.lock()) return control->session_settings()->protocol_locale;
  return fixed_;
}

bool OpenNapSettingsControl::offer_session_settings(OpenNapSessionSettings settings) {
  return session_watch_->offer(std::make_shared<const OpenNapSessionSettings>(std::move(settings)));
}

void OpenNapSettingsControl::raise_published_revision(std::uint64_t revision) {
  auto current = published_revision_.load(std::memory_order_acquire);
  while (current < revision &&
         !published_revision_.compare_exchange_weak(current, revision, std::memory_order_acq_rel)) {
  }
}

void publish_settings_links(OpenNapSettingsControl& control, const OpenNapSettings& s) {
  write_link(control.listener_link, [&](std::optional<ListenerLink>& link) {
    if (!link) return;
    if (link->resize_session_permits) link->resize_session_permits(s.max_sessions);
    if (!s.login_timeout.is_zero() && link->set_login_timeout_millis) {
      link->set_login_timeout_millis(login_timeout_millis_saturating(s.login_timeout));
    }
  });
  write_link(control.snapshot_link, [&](std::function<void(const OpenNapSettings&)>& link) {
    if (link) link(s);
  });
}

SettingsResult<void> publish_settings(OpenNapSettingsControl& control, const OpenNapSettings& s,
                                      std::uint64_t revision) {
  auto session = build_session_settings(s, revision);
  if (!session) return std::unexpected(session.error());
  control.offer_session_settings(std::move(*session));

  control.operators_shown.store(s.show_operators);
  write_cell(control.console_name, [&](std::string& v) {
    if (v == s.console_username) return;
    v = s.console_username;
    control.console_name_changes.fetch_add(1);
  });
  if (control.console_speed.exchange(s.console_speed) != s.console_speed) {
    control.console_speed_changes.fetch_add(1);
  }
  write_cell(control.invite_alias, [&](std::string& v) { v = s.invite_alias; });
  control.private_message_limit.store(s.private_message_byte_limit);
  *control.transfer_request_limits.lock_ignoring_poison() = transfer_limits_of(s);
  *control.share_limits.lock_ignoring_poison() = share_limits_of(s);
  control.channel_rtf.store(s.channel_rtf_enabled);
  control.channel_hash_prefix.store(s.prepend_channel_hash);
  write_cell(control.keyword_autojoin, [&](KeywordAutojoin& v) {
    v = KeywordAutojoin{s.keyword_file_autojoin_enabled, s.keyword_file_autojoin_prefix};
  });
  write_link(control.multi_login_link, [&](std::function<void(bool)>& link) {
    if (link) link(s.multi_login_enabled);
  });
  write_link(control.open_nap_tls_link, [&](std::function<void(bool)>& link) {
    if (link) link(s.open_nap_tls_enabled);
  });
  write_link(control.local2global_link, [&](std::function<void(std::uint64_t)>& link) {
    if (link) link(local2global_word(s));
  });
  write_link(control.channel_log_link, [&](std::function<void(bool)>& link) {
    if (link) link(s.channel_log_enabled);
  });
  write_link(control.channel_log_retention_link, [&](std::function<void(std::uint32_t)>& link) {
    if (link) link(s.channel_log_retention_days);
  });
  control.message_service.store(s.enable_msgserv);
  control.minimum_password_length.store(minimum_password_length_of(s));
  publish_settings_links(control, s);
  write_cell(control.forced_entry, [&](ForceEnterSettings& v) { v = s.force_enter; });
  write_cell(control.announcement, [&](AnnouncementSettings& v) { v = announcement_of(s); });
  write_cell(control.level_names, [&](RoleLabelSet& v) { v = new_level_names(s.role_display_names); });
  write_cell(control.login_message_sender, [&](std::string& v) { v = s.login_message_sender; });
  write_cell(control.chat_flood, [&](ChatFloodSettings& v) { v = chat_flood_of(s); });
  write_cell(control.connection_limits, [&](ConnectionLimits& v) { v = connection_limits_of(s); });
  publish_runtime_limits(control.search_limits, search_limits_of(s));
  return {};
}

void publish_runtime_limits(runtime::PoisonableSharedMutex<SearchLimits>& cell, SearchLimits limits) {
  if (auto guard = cell.write()) **guard = std::move(limits);
}

ClientTlsCertificateStatus current_client_tls_certificate_status(OpenNapSettingsControl& control, std::int64_t now) {
  ClientTlsStatusLink link;
  if (auto guard = control.client_tls_link.lock()) link = **guard;
  // The status is computed outside the link's lock.
  if (!link) return ClientTlsCertificateStatus{};
  return link(now);
}

}  // namespace brellix::settings
