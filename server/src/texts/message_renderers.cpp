#include "texts/message_renderers.h"

#include "protocol/text_payload.h"
#include "texts/text_formats.h"

namespace brellix::texts {

Payload payload_of(std::expected<protocol::SharedBytes, encoding::Cp932Error> bytes) {
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

bool has_brace(std::string_view text) { return text.find_first_of("{}") != std::string_view::npos; }

// The text before the one occurrence of the placeholder and the rest after it;
// the rest is not scanned for braces here.
struct Split {
  std::string_view before;
  std::string_view rest;
};

std::expected<Split, SubstituteError> split_at_single(std::string_view text,
                                                      std::string_view placeholder) {
  const std::size_t at = text.find(placeholder);
  if (at == std::string_view::npos) return std::unexpected(SubstituteError::PlaceholderMissing);
  const std::string_view before = text.substr(0, at);
  if (has_brace(before)) return std::unexpected(SubstituteError::StrayBrace);
  const std::string_view rest = text.substr(at + placeholder.size());
  if (rest.find(placeholder) != std::string_view::npos) {
    return std::unexpected(SubstituteError::PlaceholderRepeated);
  }
  return Split{before, rest};
}

Payload strict_one(Key key, ProtocolLocale locale, std::string_view placeholder,
                   std::string_view value, protocol::Encoding encoding) {
  auto text = substitute_single_placeholder(lookup_protocol_text(key, locale), placeholder, value);
  if (!text) return std::nullopt;
  return payload_of(protocol::encode_text(*text, encoding));
}

Payload lookup_bytes(Key key, ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(key, locale), encoding));
}

}  // namespace

std::expected<std::string, SubstituteError> substitute_single_placeholder(
    std::string_view text, std::string_view placeholder, std::string_view value) {
  auto split = split_at_single(text, placeholder);
  if (!split) return std::unexpected(split.error());
  if (has_brace(split->rest)) return std::unexpected(SubstituteError::StrayBrace);
  std::string out;
  out.reserve(split->before.size() + value.size() + split->rest.size());
  out.append(split->before).append(value).append(split->rest);
  return out;
}

Payload render_trap_port_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::TRAP_PORT, locale), encoding));
}

Payload render_invalid_login_password_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::INVALID_LOGIN_PASSWORD, locale), encoding));
}

Payload render_invalid_software_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::INVALID_SOFTWARE, locale), encoding));
}

Payload render_membership_gate_required_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::MEMBERSHIP_GATE_REQUIRED, locale), encoding));
}

Payload render_permission_denied_body_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::PERMISSION_DENIED_BODY, locale), encoding));
}

Payload render_login_access_denied_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::LOGIN_ACCESS_DENIED, locale), encoding));
}

Payload render_alter_port_level_denied_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::ALTER_PORT_LEVEL_DENIED, locale), encoding));
}

Payload render_alter_speed_invalid_speed_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::ALTER_SPEED_INVALID_SPEED, locale), encoding));
}

Payload render_duplicate_username_rejection_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::DUPLICATE_USERNAME_REJECTION, locale), encoding));
}

Payload render_too_many_same_ip_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::TOO_MANY_SAME_IP, locale), encoding));
}

Payload render_wrong_number_of_arguments_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::WRONG_NUMBER_OF_ARGUMENTS, locale), encoding));
}

Payload render_no_such_user_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::NO_SUCH_USER, locale), encoding));
}

Payload render_set_user_level_invalid_arguments_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::SET_USER_LEVEL_INVALID_ARGUMENTS, locale),
                            encoding));
}

Payload render_set_user_level_no_such_user_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::SET_USER_LEVEL_NO_SUCH_USER, locale), encoding));
}

Payload render_friends_usage_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::FRIENDS_USAGE, locale), encoding));
}

Payload render_reconnect_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::RECONNECT, locale), encoding));
}

Payload render_already_logged_in_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::ALREADY_LOGGED_IN, locale), encoding));
}

Payload render_channel_already_banned_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::CHANNEL_ALREADY_BANNED, locale), encoding));
}

Payload render_channel_unban_missing_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::CHANNEL_UNBAN_MISSING, locale), encoding));
}

Payload render_channel_no_bans_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::CHANNEL_NO_BANS, locale), encoding));
}

Payload render_channel_cannot_talk_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::CHANNEL_CANNOT_TALK, locale), encoding));
}

Payload render_channel_ban_no_such_channel_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::CHANNEL_BAN_NO_SUCH_CHANNEL, locale), encoding));
}

Payload render_channel_unban_no_such_channel_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::CHANNEL_UNBAN_NO_SUCH_CHANNEL, locale), encoding));
}

Payload render_channel_no_operators_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::CHANNEL_NO_OPERATORS, locale), encoding));
}

Payload render_no_such_channel_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::NO_SUCH_CHANNEL, locale), encoding));
}

Payload render_user_kill_invalid_arguments_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::USER_KILL_INVALID_ARGUMENTS, locale), encoding));
}

Payload render_user_nuke_target_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::USER_NUKE_TARGET, locale), encoding));
}

Payload render_browse_failed_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::BROWSE_FAILED, locale), encoding));
}

Payload render_server_control_unavailable_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::SERVER_CONTROL_UNAVAILABLE, locale), encoding));
}

Payload render_share_invalid_arguments_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::SHARE_INVALID_ARGUMENTS, locale), encoding));
}

Payload render_ban_already_exists_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::BAN_ALREADY_EXISTS, locale), encoding));
}

Payload render_admin_ip_syntax_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::ADMIN_IP_SYNTAX, locale), encoding));
}

Payload render_admin_passmail_syntax_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::ADMIN_PASSMAIL_SYNTAX, locale), encoding));
}

Payload render_msgserv_password_changed_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(lookup_protocol_text(Key::MSGSERV_PASSWORD_CHANGED, locale), encoding));
}

Payload render_blocked_transfer_port_bytes(ProtocolLocale locale, std::uint16_t data_port,
                                           protocol::Encoding encoding) {
  const std::string data_port_text = std::to_string(data_port);
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::BLOCKED_TRANSFER_PORT, locale, {{"data_port", data_port_text}}),
      encoding));
}

Payload render_remote_search_blocked_bytes(ProtocolLocale locale, std::string_view server_name,
                                           std::uint64_t shared_files, std::uint64_t required_files,
                                           protocol::Encoding encoding) {
  const std::string shared_files_text = std::to_string(shared_files);
  const std::string required_files_text = std::to_string(required_files);
  return payload_of(protocol::encode_text(render_protocol_text(Key::REMOTE_SEARCH_BLOCKED, locale,
                                                 {{"server_name", server_name},
                                                  {"shared_files", shared_files_text},
                                                  {"required_files", required_files_text}}),
                            encoding));
}

std::string render_unregister_wallop(ProtocolLocale locale, std::string_view actor,
                                     std::string_view target, std::string_view reason) {
  return render_protocol_text(Key::UNREGISTER_WALLOP, locale,
                              {{"actor", actor}, {"target", target}, {"reason", reason}});
}

std::string render_register_wallop(ProtocolLocale locale, std::string_view actor,
                                   std::string_view target, std::string_view level_name) {
  return render_protocol_text(Key::REGISTER_WALLOP, locale,
                              {{"actor", actor}, {"target", target}, {"level_name", level_name}});
}

Payload render_register_wallop_bytes(ProtocolLocale locale, std::string_view actor,
                                     std::string_view target, std::string_view level_name,
                                     protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::REGISTER_WALLOP, locale,
                           {{"actor", actor}, {"target", target}, {"level_name", level_name}}),
      encoding));
}

Payload render_unregister_protected_link_bytes(ProtocolLocale locale, std::string_view level_name,
                                               std::string_view target, std::string_view hostname,
                                               std::string_view console, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(render_protocol_text(Key::UNREGISTER_PROTECTED_LINK, locale,
                                                 {{"level_name", level_name},
                                                  {"target", target},
                                                  {"hostname", hostname},
                                                  {"console", console}}),
                            encoding));
}

Payload render_min_share_files_bytes(ProtocolLocale locale, std::uint64_t required,
                                     std::uint64_t actual, protocol::Encoding encoding) {
  const std::string required_text = std::to_string(required);
  const std::string actual_text = std::to_string(actual);
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::MIN_SHARE_FILES, locale,
                           {{"required", required_text}, {"actual", actual_text}}),
      encoding));
}

Payload render_min_share_size_bytes(ProtocolLocale locale, std::uint64_t required_bytes,
                                    std::uint64_t actual_bytes, protocol::Encoding encoding) {
  const std::string required_text = std::to_string(required_bytes >> 20);
  const std::string actual_text = std::to_string(actual_bytes >> 20);
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::MIN_SHARE_SIZE, locale,
                           {{"required", required_text}, {"actual", actual_text}}),
      encoding));
}

Payload render_duplicate_login_attempt_bytes(ProtocolLocale locale, std::string_view client_info,
                                             std::string_view source_ip, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::DUPLICATE_LOGIN_ATTEMPT, locale,
                           {{"client_info", client_info}, {"source_ip", source_ip}}),
      encoding));
}

std::string render_ping_all_pong_wallop(ProtocolLocale locale, std::string_view hostname,
                                        std::uint32_t elapsed_ms) {
  const std::string elapsed_ms_text = std::to_string(elapsed_ms);
  return render_protocol_text(Key::PING_ALL_PONG_WALLOP, locale,
                              {{"hostname", hostname}, {"elapsed_ms", elapsed_ms_text}});
}

Payload render_blocked_share_row_bytes(ProtocolLocale locale, std::string_view level_name,
                                       std::string_view nickname, std::string_view ip,
                                       std::uint64_t blocked, protocol::Encoding encoding) {
  const std::string blocked_text = std::to_string(blocked);
  return payload_of(protocol::encode_text(render_protocol_text(Key::BLOCKED_SHARE_ROW, locale,
                                                 {{"level_name", level_name},
                                                  {"nickname", nickname},
                                                  {"ip", ip},
                                                  {"blocked", blocked_text}}),
                            encoding));
}

Payload render_register_already_online_bytes(ProtocolLocale locale, std::string_view level_name,
                                             std::string_view username, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::REGISTER_ALREADY_ONLINE, locale,
                           {{"level_name", level_name}, {"username", username}}),
      encoding));
}

Payload render_invalid_command_bytes(ProtocolLocale locale, std::string_view verb, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(render_protocol_text(Key::INVALID_COMMAND, locale, {{"verb", verb}}),
                            encoding));
}

Payload render_alter_port_target_denied_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  const std::string_view access = lookup_protocol_text(Key::PERMISSION_DENIED_BODY, locale);
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::ALTER_PORT_TARGET_DENIED, locale, {{"access", access}}), encoding));
}

Payload render_alter_port_invalid_port_bytes(ProtocolLocale locale, std::string_view port_token,
                                             protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::ALTER_PORT_INVALID_PORT, locale, {{"port_token", port_token}}),
      encoding));
}

Payload render_alter_speed_already_bytes(ProtocolLocale locale, std::string_view target_token,
                                         std::string_view speed_token, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::ALTER_SPEED_ALREADY, locale,
                           {{"target_token", target_token}, {"speed_token", speed_token}}),
      encoding));
}

Payload render_alter_pass_target_denied_bytes(ProtocolLocale locale, protocol::Encoding encoding) {
  const std::string_view access = lookup_protocol_text(Key::PERMISSION_DENIED_BODY, locale);
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::ALTER_PASS_TARGET_DENIED, locale, {{"access", access}}), encoding));
}

std::string render_config_variable_changed_wallop(ProtocolLocale locale, std::string_view actor,
                                                  std::string_view variable,
                                                  std::string_view value) {
  return render_protocol_text(Key::CONFIG_VARIABLE_CHANGED_WALLOP, locale,
                              {{"actor", actor}, {"variable", variable}, {"value", value}});
}

Payload render_cloak_permission_denied_bytes(ProtocolLocale locale, std::string_view server_alias,
                                             protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::CLOAK_PERMISSION_DENIED, locale, {{"server_alias", server_alias}}),
      encoding));
}

Payload render_new_login_rate_limit_bytes(ProtocolLocale locale, std::uint64_t local_users,
                                          protocol::Encoding encoding) {
  const std::string local_users_text = std::to_string(local_users);
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::NEW_LOGIN_RATE_LIMIT, locale, {{"local_users", local_users_text}}),
      encoding));
}

Payload render_items_listed_bytes(ProtocolLocale locale, std::uint64_t total, protocol::Encoding encoding) {
  const std::string total_text = std::to_string(total);
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::ITEMS_LISTED, locale, {{"total", total_text}}), encoding));
}

Payload render_unknown_channel_mode_bytes(ProtocolLocale locale, std::string_view mode, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::UNKNOWN_CHANNEL_MODE, locale, {{"mode", mode}}), encoding));
}

Payload render_invalid_level_bytes(ProtocolLocale locale, std::string_view level, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(render_protocol_text(Key::INVALID_LEVEL, locale, {{"level", level}}),
                            encoding));
}

Payload render_register_invalid_username_bytes(ProtocolLocale locale, std::string_view username,
                                               protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::REGISTER_INVALID_USERNAME, locale, {{"username", username}}), encoding));
}

Payload render_register_exists_bytes(ProtocolLocale locale, std::string_view username, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::REGISTER_EXISTS, locale, {{"username", username}}), encoding));
}

Payload render_unusable_username_login_rejection_bytes(ProtocolLocale locale,
                                                       std::string_view username, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(render_protocol_text(Key::UNUSABLE_USERNAME_LOGIN_REJECTION, locale,
                                                 {{"username", username}}),
                            encoding));
}

Payload render_offline2_bytes(ProtocolLocale locale, std::string_view target, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(render_protocol_text(Key::OFFLINE2, locale, {{"target", target}}), encoding));
}

std::string render_level1(ProtocolLocale locale, std::string_view server, std::string_view target,
                          std::string_view level_name, std::uint8_t level) {
  const std::string level_text = std::to_string(level);
  return render_protocol_text(
      Key::LEVEL1, locale,
      {{"server", server}, {"target", target}, {"level_name", level_name}, {"level", level_text}});
}

std::string render_alter_pass_wallop(ProtocolLocale locale, std::string_view actor,
                                     std::string_view target) {
  return render_protocol_text(Key::ALTER_PASS_WALLOP, locale,
                              {{"actor", actor}, {"target", target}});
}

std::string render_alter_port_wallop(ProtocolLocale locale, std::string_view actor,
                                     std::string_view target, std::string_view port,
                                     std::string_view comment) {
  return render_protocol_text(
      Key::ALTER_PORT_WALLOP, locale,
      {{"actor", actor}, {"target", target}, {"port", port}, {"comment", comment}});
}

std::string render_alter_speed_wallop(ProtocolLocale locale, std::string_view actor,
                                      std::string_view target, std::string_view speed) {
  return render_protocol_text(Key::ALTER_SPEED_WALLOP, locale,
                              {{"actor", actor}, {"target", target}, {"speed", speed}});
}

Payload render_channel_not_moderated_bytes(ProtocolLocale locale, std::string_view channel,
                                           protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::CHANNEL_NOT_MODERATED, locale, {{"channel", channel}}), encoding));
}

Payload render_channel_invite_notice_bytes(ProtocolLocale locale, std::string_view channel,
                                           std::string_view inviter, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(render_protocol_text(Key::CHANNEL_INVITE_NOTICE, locale,
                                                 {{"channel", channel}, {"inviter", inviter}}),
                            encoding));
}

Payload render_channel_mode_summary_bytes(ProtocolLocale locale, std::string_view channel,
                                          std::string_view modes, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(render_protocol_text(Key::CHANNEL_MODE_SUMMARY, locale,
                                                 {{"channel", channel}, {"modes", modes}}),
                            encoding));
}

std::string render_invite_already_member(ProtocolLocale locale, std::string_view target,
                                         std::string_view channel) {
  return render_protocol_text(Key::INVITE_ALREADY_MEMBER, locale,
                              {{"target", target}, {"channel", channel}});
}

std::string render_user_level_changed_wallop(ProtocolLocale locale, std::string_view actor,
                                             std::string_view target, std::string_view level_name,
                                             std::uint8_t level) {
  const std::string level_text = std::to_string(level);
  return render_protocol_text(
      Key::USER_LEVEL_CHANGED_WALLOP, locale,
      {{"actor", actor}, {"target", target}, {"level_name", level_name}, {"level", level_text}});
}

std::string render_user_nuke_wallop(ProtocolLocale locale, std::string_view actor,
                                    std::string_view target, std::string_view reason) {
  return render_protocol_text(Key::USER_NUKE_WALLOP, locale,
                              {{"actor", actor}, {"target", target}, {"reason", reason}});
}

std::string render_user_kill_wallop(ProtocolLocale locale, std::string_view actor,
                                    std::string_view target, std::string_view reason) {
  return render_protocol_text(Key::USER_KILL_WALLOP, locale,
                              {{"actor", actor}, {"target", target}, {"reason", reason}});
}

Payload render_server_level_set_bytes(ProtocolLocale locale, std::string_view server_name,
                                      std::string_view level_name, std::uint8_t level, protocol::Encoding encoding) {
  const std::string level_text = std::to_string(level);
  return payload_of(protocol::encode_text(
      render_protocol_text(
          Key::SERVER_LEVEL_SET, locale,
          {{"server_name", server_name}, {"level_name", level_name}, {"level", level_text}}),
      encoding));
}

std::string render_server_delink_requested(ProtocolLocale locale, std::string_view hostname,
                                           std::string_view actor) {
  return render_protocol_text(Key::SERVER_DELINK_REQUESTED, locale,
                              {{"hostname", hostname}, {"actor", actor}});
}

Payload render_server_kick_bytes(ProtocolLocale locale, std::string_view server_alias, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::SERVER_KICK, locale, {{"server_alias", server_alias}}), encoding));
}

std::string render_ban_added_wallop(ProtocolLocale locale, std::string_view server,
                                    std::string_view target, std::string_view reason,
                                    std::uint64_t duration_seconds) {
  const std::string duration_text = format_duration_text(locale, duration_seconds);
  return render_protocol_text(
      Key::BAN_ADDED_WALLOP, locale,
      {{"server", server}, {"target", target}, {"reason", reason}, {"duration", duration_text}});
}

std::string render_ban_expired_wallop(ProtocolLocale locale, std::string_view server,
                                      std::string_view target, std::string_view reason,
                                      std::uint64_t elapsed_seconds) {
  const std::string elapsed_text = format_duration_text(locale, elapsed_seconds);
  return render_protocol_text(
      Key::BAN_EXPIRED_WALLOP, locale,
      {{"server", server}, {"target", target}, {"reason", reason}, {"elapsed", elapsed_text}});
}

std::string render_ban_reason_changed(ProtocolLocale locale, std::string_view actor,
                                      std::string_view target, std::string_view reason) {
  return render_protocol_text(Key::BAN_REASON_CHANGED, locale,
                              {{"actor", actor}, {"target", target}, {"reason", reason}});
}

std::string render_ban_connection_wallop(ProtocolLocale locale, std::string_view source,
                                         std::string_view target, std::string_view reason) {
  return render_protocol_text(Key::BAN_CONNECTION_WALLOP, locale,
                              {{"source", source}, {"target", target}, {"reason", reason}});
}

Payload render_banned_login_bytes(ProtocolLocale locale, std::string_view reason, protocol::Encoding encoding) {
  return payload_of(protocol::encode_text(render_protocol_text(Key::BANNED_LOGIN, locale, {{"reason", reason}}),
                            encoding));
}

Payload render_set_pass_changed_cp932(ProtocolLocale locale) {
  auto bytes = protocol::encode_text(lookup_protocol_text(Key::SET_PASS_CHANGED, locale), protocol::Encoding::Cp932);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string render_ban_added(ProtocolLocale locale, std::string_view actor, std::string_view target,
                             std::string_view reason, std::uint64_t duration_seconds) {
  if (duration_seconds == 0) {
    return render_protocol_text(Key::BAN_ADDED, locale,
                                {{"actor", actor}, {"target", target}, {"reason", reason}});
  }
  const std::string duration = format_duration_text(locale, duration_seconds);
  return render_protocol_text(
      Key::BAN_ADDED_TIMED, locale,
      {{"actor", actor}, {"target", target}, {"reason", reason}, {"duration", duration}});
}

std::string render_ban_expiry_changed(ProtocolLocale locale, std::string_view actor,
                                      std::string_view target,
                                      std::optional<std::string_view> expiry) {
  if (expiry) {
    return render_protocol_text(Key::BAN_EXPIRY_CHANGED, locale,
                                {{"actor", actor}, {"target", target}, {"expiry", *expiry}});
  }
  return render_protocol_text(Key::BAN_EXPIRY_CHANGED_FOREVER, locale,
                              {{"actor", actor}, {"target", target}});
}

std::string render_min_share_disconnect(ProtocolLocale locale, std::string_view server,
                                        std::string_view target, bool by_files,
                                        std::uint64_t shared_files, std::uint64_t shared_mb) {
  if (by_files) {
    const std::string files = std::to_string(shared_files);
    return render_protocol_text(Key::MIN_SHARE_DISCONNECT_FILES, locale,
                                {{"server", server}, {"target", target}, {"shared_files", files}});
  }
  const std::string mb = std::to_string(shared_mb);
  return render_protocol_text(Key::MIN_SHARE_DISCONNECT_SIZE, locale,
                              {{"server", server}, {"target", target}, {"shared_mb", mb}});
}

Payload render_share_limit_bytes(ProtocolLocale locale, std::string_view filename,
                                 bool server_total, protocol::Encoding encoding) {
  const Key key = server_total ? Key::SHARE_TOTAL_LIMIT : Key::SHARE_LIMIT;
  return payload_of(protocol::encode_text(render_protocol_text(key, locale, {{"filename", filename}}), encoding));
}

Payload render_cloak_error_bytes(ProtocolLocale locale, bool already_cloaked, protocol::Encoding encoding) {
  return lookup_bytes(already_cloaked ? Key::ERRCLOAKED : Key::ERRUNCLOAK, locale, encoding);
}

Payload render_muzzle_state_error_bytes(ProtocolLocale locale, bool already_muzzled, protocol::Encoding encoding) {
  return lookup_bytes(already_muzzled ? Key::MUZZLE1 : Key::UNMUZZLE1, locale, encoding);
}

Payload render_muzzle_target_notice_bytes(ProtocolLocale locale, bool muzzled,
                                          std::string_view reason, protocol::Encoding encoding) {
  if (!muzzled) return lookup_bytes(Key::UNMUZZLE3, locale, encoding);
  return payload_of(protocol::encode_text(render_protocol_text(Key::MUZZLE3, locale, {{"reason", reason}}), encoding));
}

Payload render_blocked_share_note_bytes(ProtocolLocale locale, bool moderators, protocol::Encoding encoding) {
  return lookup_bytes(moderators ? Key::BLOCKED_SHARE_MODS_NOTE : Key::BLOCKED_SHARE_USERS_NOTE,
                      locale, encoding);
}

Payload render_admin_cycle_redirect_syntax_bytes(ProtocolLocale locale, bool cycle, protocol::Encoding encoding) {
  return lookup_bytes(cycle ? Key::ADMIN_CYCLE_SYNTAX : Key::ADMIN_REDIRECT_SYNTAX, locale, encoding);
}

Payload render_admin_passmail_result_bytes(ProtocolLocale locale, std::string_view username,
                                           bool sent, protocol::Encoding encoding) {
  const Key key = sent ? Key::ADMIN_PASSMAIL_SENT : Key::ADMIN_PASSMAIL_FAILED;
  return payload_of(protocol::encode_text(render_protocol_text(key, locale, {{"username", username}}), encoding));
}

Payload render_voice_notice_bytes(ProtocolLocale locale, std::string_view actor,
                                  std::string_view channel, bool voiced, bool by_server, protocol::Encoding encoding) {
  if (!voiced) {
    return payload_of(protocol::encode_text(render_protocol_text(Key::DEVOICE, locale, {{"channel", channel}}),
                              encoding));
  }
  const Key key = by_server ? Key::VOICE6 : Key::VOICE;
  return payload_of(protocol::encode_text(
      render_protocol_text(key, locale, {{"actor", actor}, {"channel", channel}}), encoding));
}

Payload render_voice_change_bytes(ProtocolLocale locale, std::string_view actor,
                                  std::string_view target, bool granted, bool by_server, protocol::Encoding encoding) {
  const Key key = !granted ? Key::DEVOICE5 : by_server ? Key::VOICE5 : Key::VOICE4;
  return payload_of(protocol::encode_text(
      render_protocol_text(key, locale, {{"actor", actor}, {"target", target}}), encoding));
}

Payload render_chanop_error_bytes(ProtocolLocale locale, std::string_view username,
                                  std::string_view channel, bool already_operator, bool deop_denied,
                                  protocol::Encoding encoding) {
  if (already_operator) {
    return payload_of(protocol::encode_text(
        render_protocol_text(Key::CHANOP3, locale, {{"username", username}, {"channel", channel}}),
        encoding));
  }
  if (deop_denied) {
    return payload_of(protocol::encode_text(
        render_protocol_text(Key::CHANDEOP4, locale, {{"username", username}}), encoding));
  }
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::CHANDEOP3, locale, {{"username", username}, {"channel", channel}}),
      encoding));
}

Payload render_chanop_change_bytes(ProtocolLocale locale, std::string_view channel, bool granted,
                                   protocol::Encoding encoding) {
  const Key key = granted ? Key::CHANOP2 : Key::CHANDEOP2;
  return payload_of(protocol::encode_text(render_protocol_text(key, locale, {{"channel", channel}}), encoding));
}

Payload render_server_chanop_bytes(ProtocolLocale locale, std::string_view server_alias,
                                   std::optional<std::string_view> username,
                                   std::string_view channel, protocol::Encoding encoding) {
  if (username) {
    return payload_of(protocol::encode_text(
        render_protocol_text(
            Key::SERVER_CHANOP, locale,
            {{"server_alias", server_alias}, {"username", *username}, {"channel", channel}}),
        encoding));
  }
  return payload_of(protocol::encode_text(
      render_protocol_text(Key::SERVER_CHANOP_SELF, locale,
                           {{"server_alias", server_alias}, {"channel", channel}}),
      encoding));
}

namespace {

Payload permission_denied_with_alias(Key key, ProtocolLocale locale, std::string_view server_alias,
                                     bool with_alias, protocol::Encoding encoding) {
  const std::string_view access = lookup_protocol_text(Key::PERMISSION_DENIED_BODY, locale);
  if (!with_alias) return payload_of(protocol::encode_text(access, encoding));
  return payload_of(protocol::encode_text(
      render_protocol_text(key, locale, {{"access", access}, {"server_alias", server_alias}}), encoding));
}

}  // namespace

Payload render_user_nuke_permission_denied_bytes(ProtocolLocale locale,
                                                 std::string_view server_alias, bool with_alias,
                                                 protocol::Encoding encoding) {
  return permission_denied_with_alias(Key::USER_NUKE_PERMISSION_DENIED, locale, server_alias,
                                      with_alias, encoding);
}

Payload render_unregister_permission_denied_bytes(ProtocolLocale locale,
                                                  std::string_view server_alias, bool with_alias,
                                                  protocol::Encoding encoding) {
  return permission_denied_with_alias(Key::UNREGISTER_PERMISSION_DENIED, locale, server_alias,
                                      with_alias, encoding);
}

Payload render_server_ping_sent_bytes(ProtocolLocale locale, std::string_view name, protocol::Encoding encoding) {
  return strict_one(Key::SERVER_PING_SENT, locale, "{name}", name, encoding);
}

Payload render_channel_level_current_bytes(ProtocolLocale locale, std::string_view level,
                                           protocol::Encoding encoding) {
  return strict_one(Key::CHANNEL_LEVEL_CURRENT, locale, "{level}", level, encoding);
}

Payload render_channel_limit_current_bytes(ProtocolLocale locale, std::uint16_t limit, protocol::Encoding encoding) {
  return strict_one(Key::CHANNEL_LIMIT_CURRENT, locale, "{limit}", std::to_string(limit), encoding);
}

Payload render_user_ip_report_bytes(ProtocolLocale locale, std::string_view name,
                                    std::string_view ip, protocol::Encoding encoding) {
  const std::string_view text = lookup_protocol_text(Key::USER_IP_REPORT, locale);
  const auto first = split_at_single(text, "{name}");
  if (!first) return std::nullopt;
  const auto second = split_at_single(first->rest, "{ip}");
  if (!second || has_brace(second->rest)) return std::nullopt;
  std::string out;
  out.append(first->before).append(name).append(second->before).append(ip).append(second->rest);
  return payload_of(protocol::encode_text(out, encoding));
}

}  // namespace brellix::texts
