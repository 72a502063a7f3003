// Per-message renderers: each reply, refusal, notice and wallop that the
// server sends to an OpenNap client, rendered from its text key. The locale
// comes first (callers pass the server's protocol locale), the placeholder
// values follow in the order of the key's parameters, and a payload renderer
// takes the recipient's raw-text flag last.
//
// Three ways of producing the text are kept apart on purpose:
//  - lookup: the text as looked up, unchanged; braces in a pack text go out
//    literally;
//  - render: render_protocol_text, with its fallbacks to the built-in text;
//  - strict: the looked-up text with substitute_single_placeholder and no
//    fallback; any fault answers nothing.
// A payload is the text's UTF-8 bytes for a raw-text session and its CP932
// bytes otherwise; nothing when the text cannot be encoded, and the caller
// then sends nothing to that recipient. Numbers are plain decimal; a size in
// MiB is passed in bytes and shown shifted right by 20; a duration is passed
// in seconds and shown as format_duration_text gives it.
// Plain functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/cp932.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"
#include "texts/protocol_text.h"

namespace brellix::texts {

// Finished payload bytes of one frame for one recipient, or nothing.
using Payload = std::optional<protocol::SharedBytes>;

// The payload renderers' view of protocol::encode_text: the bytes, or nothing
// when the text cannot be encoded. Never cuts the text and logs nothing.
Payload payload_of(std::expected<protocol::SharedBytes, encoding::Cp932Error> bytes);

enum class SubstituteError : std::uint8_t {
  PlaceholderMissing,   // "placeholder missing"
  PlaceholderRepeated,  // "placeholder repeated"
  StrayBrace,           // "stray brace"
};

// The text with its one occurrence of `placeholder` (braces included, e.g.
// "{level}") replaced by `value`; any other brace in the text, a second
// occurrence or none at all is a failure. The value is inserted unchanged.
std::expected<std::string, SubstituteError> substitute_single_placeholder(
    std::string_view text, std::string_view placeholder, std::string_view value);

// Renderers of one key without placeholders: the looked-up text as a payload.
Payload render_trap_port_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_invalid_login_password_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_invalid_software_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_membership_gate_required_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_permission_denied_body_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_login_access_denied_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_alter_port_level_denied_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_alter_speed_invalid_speed_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_duplicate_username_rejection_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_too_many_same_ip_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_wrong_number_of_arguments_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_no_such_user_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_set_user_level_invalid_arguments_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_set_user_level_no_such_user_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_friends_usage_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_reconnect_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_already_logged_in_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_channel_already_banned_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_channel_unban_missing_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_channel_no_bans_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_channel_cannot_talk_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_channel_ban_no_such_channel_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_channel_unban_no_such_channel_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_channel_no_operators_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_no_such_channel_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_user_kill_invalid_arguments_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_user_nuke_target_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_browse_failed_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_server_control_unavailable_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_share_invalid_arguments_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_ban_already_exists_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_admin_ip_syntax_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_admin_passmail_syntax_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_msgserv_password_changed_bytes(ProtocolLocale locale, protocol::Encoding encoding);

// Renderers of one key with placeholders, arguments in placeholder order.
Payload render_blocked_transfer_port_bytes(ProtocolLocale locale, std::uint16_t data_port,
                                           protocol::Encoding encoding);
Payload render_remote_search_blocked_bytes(ProtocolLocale locale, std::string_view server_name,
                                           std::uint64_t shared_files, std::uint64_t required_files,
                                           protocol::Encoding encoding);
std::string render_unregister_wallop(ProtocolLocale locale, std::string_view actor,
                                     std::string_view target, std::string_view reason);
std::string render_register_wallop(ProtocolLocale locale, std::string_view actor,
                                   std::string_view target, std::string_view level_name);
Payload render_register_wallop_bytes(ProtocolLocale locale, std::string_view actor,
                                     std::string_view target, std::string_view level_name,
                                     protocol::Encoding encoding);
Payload render_unregister_protected_link_bytes(ProtocolLocale locale, std::string_view level_name,
                                               std::string_view target, std::string_view hostname,
                                               std::string_view console, protocol::Encoding encoding);
Payload render_min_share_files_bytes(ProtocolLocale locale, std::uint64_t required,
                                     std::uint64_t actual, protocol::Encoding encoding);
Payload render_min_share_size_bytes(ProtocolLocale locale, std::uint64_t required_bytes,
                                    std::uint64_t actual_bytes, protocol::Encoding encoding);
Payload render_duplicate_login_attempt_bytes(ProtocolLocale locale, std::string_view client_info,
                                             std::string_view source_ip, protocol::Encoding encoding);
std::string render_ping_all_pong_wallop(ProtocolLocale locale, std::string_view hostname,
                                        std::uint32_t elapsed_ms);
Payload render_blocked_share_row_bytes(ProtocolLocale locale, std::string_view level_name,
                                       std::string_view nickname, std::string_view ip,
                                       std::uint64_t blocked, protocol::Encoding encoding);
Payload render_register_already_online_bytes(ProtocolLocale locale, std::string_view level_name,
                                             std::string_view username, protocol::Encoding encoding);
Payload render_invalid_command_bytes(ProtocolLocale locale, std::string_view verb, protocol::Encoding encoding);
Payload render_alter_port_target_denied_bytes(ProtocolLocale locale, protocol::Encoding encoding);
Payload render_alter_port_invalid_port_bytes(ProtocolLocale locale, std::string_view port_token,
                                             protocol::Encoding encoding);
Payload render_alter_speed_already_bytes(ProtocolLocale locale, std::string_view target_token,
                                         std::string_view speed_token, protocol::Encoding encoding);
Payload render_alter_pass_target_denied_bytes(ProtocolLocale locale, protocol::Encoding encoding);
std::string render_config_variable_changed_wallop(ProtocolLocale locale, std::string_view actor,
                                                  std::string_view variable,
                                                  std::string_view value);
Payload render_cloak_permission_denied_bytes(ProtocolLocale locale, std::string_view server_alias,
                                             protocol::Encoding encoding);
Payload render_new_login_rate_limit_bytes(ProtocolLocale locale, std::uint64_t local_users,
                                          protocol::Encoding encoding);
Payload render_items_listed_bytes(ProtocolLocale locale, std::uint64_t total, protocol::Encoding encoding);
Payload render_unknown_channel_mode_bytes(ProtocolLocale locale, std::string_view mode, protocol::Encoding encoding);
Payload render_invalid_level_bytes(ProtocolLocale locale, std::string_view level, protocol::Encoding encoding);
Payload render_register_invalid_username_bytes(ProtocolLocale locale, std::string_view username,
                                               protocol::Encoding encoding);
Payload render_register_exists_bytes(ProtocolLocale locale, std::string_view username, protocol::Encoding encoding);
Payload render_unusable_username_login_rejection_bytes(ProtocolLocale locale,
                                                       std::string_view username, protocol::Encoding encoding);
Payload render_offline2_bytes(ProtocolLocale locale, std::string_view target, protocol::Encoding encoding);
std::string render_level1(ProtocolLocale locale, std::string_view server, std::string_view target,
                          std::string_view level_name, std::uint8_t level);
std::string render_alter_pass_wallop(ProtocolLocale locale, std::string_view actor,
                                     std::string_view target);
std::string render_alter_port_wallop(ProtocolLocale locale, std::string_view actor,
                                     std::string_view target, std::string_view port,
                                     std::string_view comment);
std::string render_alter_speed_wallop(ProtocolLocale locale, std::string_view actor,
                                      std::string_view target, std::string_view speed);
Payload render_channel_not_moderated_bytes(ProtocolLocale locale, std::string_view channel,
                                           protocol::Encoding encoding);
Payload render_channel_invite_notice_bytes(ProtocolLocale locale, std::string_view channel,
                                           std::string_view inviter, protocol::Encoding encoding);
Payload render_channel_mode_summary_bytes(ProtocolLocale locale, std::string_view channel,
                                          std::string_view modes, protocol::Encoding encoding);
std::string render_invite_already_member(ProtocolLocale locale, std::string_view target,
                                         std::string_view channel);
std::string render_user_level_changed_wallop(ProtocolLocale locale, std::string_view actor,
                                             std::string_view target, std::string_view level_name,
                                             std::uint8_t level);
std::string render_user_nuke_wallop(ProtocolLocale locale, std::string_view actor,
                                    std::string_view target, std::string_view reason);
std::string render_user_kill_wallop(ProtocolLocale locale, std::string_view actor,
                                    std::string_view target, std::string_view reason);
Payload render_server_level_set_bytes(ProtocolLocale locale, std::string_view server_name,
                                      std::string_view level_name, std::uint8_t level, protocol::Encoding encoding);
std::string render_server_delink_requested(ProtocolLocale locale, std::string_view hostname,
                                           std::string_view actor);
Payload render_server_kick_bytes(ProtocolLocale locale, std::string_view server_alias, protocol::Encoding encoding);
std::string render_ban_added_wallop(ProtocolLocale locale, std::string_view server,
                                    std::string_view target, std::string_view reason,
                                    std::uint64_t duration_seconds);
std::string render_ban_expired_wallop(ProtocolLocale locale, std::string_view server,
                                      std::string_view target, std::string_view reason,
                                      std::uint64_t elapsed_seconds);
std::string render_ban_reason_changed(ProtocolLocale locale, std::string_view actor,
                                      std::string_view target, std::string_view reason);
std::string render_ban_connection_wallop(ProtocolLocale locale, std::string_view source,
                                         std::string_view target, std::string_view reason);
Payload render_banned_login_bytes(ProtocolLocale locale, std::string_view reason, protocol::Encoding encoding);

// SET_PASS_CHANGED in CP932 whatever the session's raw-text flag.
Payload render_set_pass_changed_cp932(ProtocolLocale locale);

// Renderers that choose their key.

// BAN_ADDED_TIMED when the duration is not 0, else BAN_ADDED.
std::string render_ban_added(ProtocolLocale locale, std::string_view actor, std::string_view target,
                             std::string_view reason, std::uint64_t duration_seconds);
// BAN_EXPIRY_CHANGED with an expiry text, else BAN_EXPIRY_CHANGED_FOREVER.
std::string render_ban_expiry_changed(ProtocolLocale locale, std::string_view actor,
                                      std::string_view target,
                                      std::optional<std::string_view> expiry);
// MIN_SHARE_DISCONNECT_FILES with the file count when `by_files`, else
// MIN_SHARE_DISCONNECT_SIZE with the size in MB as given.
std::string render_min_share_disconnect(ProtocolLocale locale, std::string_view server,
                                        std::string_view target, bool by_files,
                                        std::uint64_t shared_files, std::uint64_t shared_mb);
Payload render_share_limit_bytes(ProtocolLocale locale, std::string_view filename,
                                 bool server_total, protocol::Encoding encoding);
Payload render_cloak_error_bytes(ProtocolLocale locale, bool already_cloaked, protocol::Encoding encoding);
Payload render_muzzle_state_error_bytes(ProtocolLocale locale, bool already_muzzled, protocol::Encoding encoding);
// MUZZLE3 with the reason when `muzzled`, else UNMUZZLE3 (looked up).
Payload render_muzzle_target_notice_bytes(ProtocolLocale locale, bool muzzled,
                                          std::string_view reason, protocol::Encoding encoding);
Payload render_blocked_share_note_bytes(ProtocolLocale locale, bool moderators, protocol::Encoding encoding);
Payload render_admin_cycle_redirect_syntax_bytes(ProtocolLocale locale, bool cycle, protocol::Encoding encoding);
Payload render_admin_passmail_result_bytes(ProtocolLocale locale, std::string_view username,
                                           bool sent, protocol::Encoding encoding);
// Voiced: VOICE6 by the server, else VOICE; not voiced: DEVOICE.
Payload render_voice_notice_bytes(ProtocolLocale locale, std::string_view actor,
                                  std::string_view channel, bool voiced, bool by_server, protocol::Encoding encoding);
// Granted: VOICE5 by the server, else VOICE4; not granted: DEVOICE5.
Payload render_voice_change_bytes(ProtocolLocale locale, std::string_view actor,
                                  std::string_view target, bool granted, bool by_server, protocol::Encoding encoding);
// CHANOP3 when already an operator, else CHANDEOP4 when the deop was denied,
// else CHANDEOP3.
Payload render_chanop_error_bytes(ProtocolLocale locale, std::string_view username,
                                  std::string_view channel, bool already_operator, bool deop_denied,
                                  protocol::Encoding encoding);
Payload render_chanop_change_bytes(ProtocolLocale locale, std::string_view channel, bool granted,
                                   protocol::Encoding encoding);
// SERVER_CHANOP with a user name, else SERVER_CHANOP_SELF.
Payload render_server_chanop_bytes(ProtocolLocale locale, std::string_view server_alias,
                                   std::optional<std::string_view> username,
                                   std::string_view channel, protocol::Encoding encoding);
// With the alias flag, the key's text naming the alias and the
// PERMISSION_DENIED_BODY text; without it, PERMISSION_DENIED_BODY alone.
Payload render_user_nuke_permission_denied_bytes(ProtocolLocale locale,
                                                 std::string_view server_alias, bool with_alias,
                                                 protocol::Encoding encoding);
Payload render_unregister_permission_denied_bytes(ProtocolLocale locale,
                                                  std::string_view server_alias, bool with_alias,
                                                  protocol::Encoding encoding);

// Renderers with strict substitution: nothing on any fault of the looked-up
// text, without trying the built-in text.
Payload render_server_ping_sent_bytes(ProtocolLocale locale, std::string_view name, protocol::Encoding encoding);
Payload render_channel_level_current_bytes(ProtocolLocale locale, std::string_view level, protocol::Encoding encoding);
Payload render_channel_limit_current_bytes(ProtocolLocale locale, std::uint16_t limit, protocol::Encoding encoding);
// "{name}" first, then "{ip}" after it, each exactly once.
Payload render_user_ip_report_bytes(ProtocolLocale locale, std::string_view name,
                                    std::string_view ip, protocol::Encoding encoding);

}  // namespace brellix::texts
