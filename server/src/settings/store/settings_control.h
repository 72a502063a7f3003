// OpenNapSettingsControl: the shared cells through which the running server
// reads its runtime settings. A save (settings/store/snapshot_save.h) writes
// the cells one by one after its COMMIT, in the order they are declared here,
// and then raises the published revision; the runtime bootstrap builds the
// control from the loaded snapshot and sets the links to its components as
// they start (a link that is not set is skipped).
// Thread-safety: every cell may be read from any thread at any time. Each
// cell is an atomic or has its own lock; no two cell locks are ever held
// together, so there is no lock order between them. A reader that reads
// several cells while a save publishes may see some old and some new values;
// only the session settings and the published revision never go backwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/poisonable_mutex.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::settings {

// What the session engine reads at login.
struct OpenNapSessionSettings {
  std::uint64_t revision = 0;
  std::uint64_t unregistered_level = 1;
  bool allow_unregistered = false;
  std::optional<std::string> common_password;
  ProtocolLocale protocol_locale = ProtocolLocale::JaJp;
  std::string login_message_sender;
  bool login_notice_enabled = false;
  std::string login_notice_body;
  std::string motd;
  std::vector<ClientBlockRule> client_block_rules;
  bool block_transfer_port = false;
  std::vector<std::uint16_t> blocked_transfer_ports;
  bool enable_trap_port = false;
  std::vector<std::uint16_t> trap_ports;
  ConsentSettings consent;
  std::string min_share;       // the legacy variables' texts; empty when unset
  std::string min_share_size;
  std::string max_share;
  std::string server_fqdn;
  // The name shown to users; empty shows the server name instead.
  std::string display_name;
  bool operator==(const OpenNapSessionSettings&) const = default;
};

// Built from a snapshot for `revision`; InvalidSettings when the unregistered
// level is not 0 or 1, or the server name is empty or holds a control
// character.
SettingsResult<OpenNapSessionSettings> build_session_settings(const OpenNapSettings& settings,
                                                              std::uint64_t revision);

struct TransferRequestLimits {
  std::uint32_t window_minutes = 3;
  std::uint32_t count = 60;
  std::uint32_t block_duration = 1;
  std::uint32_t ban_minutes = 60;
  TransferRequestBlockUnit block_unit = TransferRequestBlockUnit::Hours;
  TransferRequestBlockMethod block_method = TransferRequestBlockMethod::Block;
  bool enabled = false;
  bool operator==(const TransferRequestLimits&) const = default;
};

struct ShareLimits {
  std::optional<std::uint64_t> per_user_cap;
  std::optional<std::uint64_t> server_total_cap;
  bool search_paused = false;
  bool operator==(const ShareLimits&) const = default;
};

struct KeywordAutojoin {
  bool enabled = true;
  std::string prefix;
  bool operator==(const KeywordAutojoin&) const = default;
};

struct AnnouncementSettings {
  std::string sender = "Announcement";
  std::string body;
  std::uint64_t revision = 1;
  std::uint32_t max_deliveries = 1;
  std::uint16_t interval_days = 6;
  bool enabled = false;
  bool operator==(const AnnouncementSettings&) const = default;
};

struct ChatFloodSettings {
  std::uint32_t window_seconds = 60;
  std::uint32_t same_message_count = 10;
  std::uint32_t total_message_count = 60;
  std::uint32_t mute_minutes = 10;
  bool enabled = true;
  bool operator==(const ChatFloodSettings&) const = default;
};

struct ConnectionLimits {
  std::uint16_t max_connections_per_ip = 3;
  std::uint16_t max_new_logins_per_minute = 0;
  bool reconnect_cooldown_enabled = true;
  bool operator==(const ConnectionLimits&) const = default;
};

// The search and browse limits as the search code reads them.
struct SearchLimits {
  bool owner_result_cap_present = true;
  std::uint64_t owner_result_cap = 1000;
  bool remote_browse_cap_present = false;
  std::uint64_t remote_browse_cap = 0;
  std::uint64_t search_term_limit = 256;
  std::uint64_t default_results = 10000;
  std::uint64_t max_results = 10000;
  std::uint64_t browse_max_results = UINT64_MAX;  // the largest value when unlimited
  std::uint64_t remote_search_max_results = 10000;
  std::uint64_t combined_query_rate_limit = 6;  // 0 when unlimited
  bool remote_search_enabled = true;
  bool browse_unlimited = true;
  bool reserved_flag = false;  // always false
  bool operator==(const SearchLimits&) const = default;
};
SearchLimits search_limits_of(const OpenNapSettings& settings);

// The listener component behind the listener link.
struct ListenerLink {
  std::function<void(std::uint64_t max_sessions)> resize_session_permits;
  std::function<void(std::uint64_t login_timeout_millis)> set_login_timeout_millis;
};

// One word: the low 32 bits hold the external IPv4 address (first octet most
// significant, 0 when absent), bit 32 the moderator-only flag.
std::uint64_t local2global_word(const OpenNapSettings& settings);

// The login timeout in whole milliseconds; the largest value on overflow.
std::uint64_t login_timeout_millis_saturating(const LoginTimeout& timeout);

// The client listener's certificate as the administration shows it: its
// kind ("pellar" for the host certificate, "self_signed" for the default),
// the lower-case hex SHA-256 of its DER and its notAfter as RFC 3339 UTC text.
struct ClientTlsCertificateView {
  std::string kind;
  std::string fingerprint;
  std::string not_after;
  bool operator==(const ClientTlsCertificateView&) const = default;
};

// "ready" (with the certificate), "not_ready" or "disabled".
struct ClientTlsCertificateStatus {
  std::string state = "not_ready";
  std::optional<ClientTlsCertificateView> certificate;
  bool operator==(const ClientTlsCertificateStatus&) const = default;
};

// The client listener's TLS state as the control reaches it: its
// certificate status at a time in Unix seconds. Set by the runtime
// bootstrap once the listener's TLS is prepared; no save writes it.
using ClientTlsStatusLink = std::function<ClientTlsCertificateStatus(std::int64_t now)>;

class SessionSettingsWatch;

class OpenNapSettingsControl {
 public:
  // Every cell holds the values of `record`; no link is set.
  explicit OpenNapSettingsControl(const OpenNapSettingsRecord& record);
  ~OpenNapSettingsControl();
  OpenNapSettingsControl(const OpenNapSettingsControl&) = delete;
  OpenNapSettingsControl& operator=(const OpenNapSettingsControl&) = delete;

  // The session settings held now (never null).
  std::shared_ptr<const OpenNapSessionSettings> session_settings() const;
  // Whether the session settings held now have login consent on; reads
  // neither the settings nor their lock.
  bool consent_enabled() const;
  // Replaces the session settings when `settings` carries a newer revision;
  // answers whether it did.
  bool offer_session_settings(OpenNapSessionSettings settings);
  // The watch channel behind the session-settings cell; the receiving side is
  // in settings/store/session_settings_watch.h.
  SessionSettingsWatch& session_settings_watch() const { return *session_watch_; }

  std::uint64_t published_revision() const { return published_revision_.load(std::memory_order_acquire); }
  // Atomic maximum: the published revision never decreases.
  void raise_published_revision(std::uint64_t revision);

  // The cells, in publication order after the session settings.
  std::atomic<bool> operators_shown{false};
  runtime::PoisonableSharedMutex<std::string> console_name;
  std::atomic<std::uint64_t> console_name_changes{0};
  std::atomic<std::uint8_t> console_speed{0};
  std::atomic<std::uint64_t> console_speed_changes{0};
  runtime::PoisonableSharedMutex<std::string> invite_alias;
  std::atomic<std::uint64_t> private_message_limit{8192};
  // These two are overwritten even when poisoned, so they take a plain
  // mutex whose holder may ignore the poison.
  runtime::PoisonableMutex<TransferRequestLimits> transfer_request_limits;
  runtime::PoisonableMutex<ShareLimits> share_limits;
  std::atomic<bool> channel_rtf{false};
  std::atomic<bool> channel_hash_prefix{true};
  runtime::PoisonableSharedMutex<KeywordAutojoin> keyword_autojoin;
  runtime::PoisonableMutex<std::function<void(bool)>> multi_login_link;
  runtime::PoisonableMutex<std::function<void(bool)>> open_nap_tls_link;
  runtime::PoisonableMutex<std::function<void(std::uint64_t)>> local2global_link;
  runtime::PoisonableMutex<std::function<void(bool)>> channel_log_link;
  runtime::PoisonableMutex<std::function<void(std::uint32_t)>> channel_log_retention_link;
  std::atomic<bool> message_service{true};
  std::atomic<std::uint8_t> minimum_password_length{5};
  runtime::PoisonableMutex<std::optional<ListenerLink>> listener_link;
  runtime::PoisonableMutex<std::function<void(const OpenNapSettings&)>> snapshot_link;
  runtime::PoisonableSharedMutex<ForceEnterSettings> forced_entry;
  runtime::PoisonableSharedMutex<AnnouncementSettings> announcement;
  runtime::PoisonableSharedMutex<RoleLabelSet> level_names;
  runtime::PoisonableSharedMutex<std::string> login_message_sender;
  runtime::PoisonableSharedMutex<ChatFloodSettings> chat_flood;
  runtime::PoisonableSharedMutex<ConnectionLimits> connection_limits;
  // The runtime limits cell: written through publish_runtime_limits.
  runtime::PoisonableSharedMutex<SearchLimits> search_limits;

  // Beside the published cells. The operator-notice link follows
  // `wallopServerBans` of the section `operator_notices`: only the save that
  // also writes that section writes it, after the snapshot's cells. The
  // client TLS link answers the listener's certificate status.
  runtime::PoisonableMutex<std::function<void(bool)>> operator_notice_link;
  runtime::PoisonableMutex<ClientTlsStatusLink> client_tls_link;

 private:
  std::unique_ptr<SessionSettingsWatch> session_watch_;
  std::atomic<std::uint64_t> published_revision_{0};
};

// Writes every cell from a saved snapshot, in declaration order, starting
// with the session settings for `revision`; InvalidSettings (nothing
// published) when those cannot be built. Does not raise the published
// revision. A poisoned cell lock leaves that cell as it was, except the
// transfer-request and share-limit cells, which are overwritten regardless.
SettingsResult<void> publish_settings(OpenNapSettingsControl& control, const OpenNapSettings& settings,
                                      std::uint64_t revision);

// The listener link (session limit and login timeout) and the snapshot link
// (a full copy); a link that is not set, or whose lock is poisoned, is
// skipped.
void publish_settings_links(OpenNapSettingsControl& control, const OpenNapSettings& settings);

// Replaces the runtime limits record under the cell's write lock; a
// poisoned cell keeps the record it holds. Does not fail.
void publish_runtime_limits(runtime::PoisonableSharedMutex<SearchLimits>& cell, SearchLimits limits);

// The client listener's certificate status at `now` through the client TLS
// link; "not_ready" without a certificate when the link is not set or its
// lock is poisoned.
ClientTlsCertificateStatus current_client_tls_certificate_status(OpenNapSettingsControl& control, std::int64_t now);

// The six level names of the role labels.
RoleLabelSet new_level_names(const RoleLabelSet& role_labels);

}  // namespace brellix::settings
