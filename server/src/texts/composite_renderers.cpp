#include "texts/composite_renderers.h"

#include <algorithm>

#include "protocol/text_payload.h"
#include "texts/help_lines.h"
#include "texts/text_formats.h"

namespace brellix::texts {
namespace {

constexpr std::string_view kCrLf = "\r\n";

template <std::size_t N>
std::array<std::string_view, N> consecutive_texts(Key first, ProtocolLocale locale) {
  std::array<Key, N> keys{};
  for (std::size_t i = 0; i < N; ++i) {
    keys[i] = static_cast<Key>(static_cast<std::uint16_t>(first) + i);
  }
  return lookup_protocol_texts(keys, locale);
}

}  // namespace

std::string render_whois_state(ProtocolLocale locale, bool remote, bool cloaked) {
  std::string out(remote ? "Remote" : "Active");
  if (cloaked) out.append(" ").append(lookup_protocol_text(Key::WHOIS_STATE, locale));
  return out;
}

std::string format_whois_shared_size(ProtocolLocale locale, std::uint8_t layout, bool label,
                                     std::uint64_t shared_mib) {
  std::string out(kCrLf);
  switch (layout) {
    case 0:
      out.append(" Size      : ");
      break;
    case 1:
      out.append("共有サイズ\t\t: ");
      break;
    default:
      if (label) {
        out.append(lookup_protocol_text(Key::WHOIS_SHARED_SIZE, locale)).append("\t\t: ");
      } else {
        out.append("Shared Size: ");
      }
  }
  out.append(format_thousands_comma(shared_mib)).append(" MB");
  return out;
}

std::string render_unregistered_login_wallop(ProtocolLocale locale, std::string_view origin_server,
                                             std::string_view username, std::string_view source_ip,
                                             std::string_view client_software,
                                             std::optional<std::string_view> client_version,
                                             std::string_view localized_reason) {
  std::string client_info(client_software);
  if (client_version) client_info.append(" ").append(*client_version);
  return render_protocol_text(Key::UNREGISTERED_LOGIN_WALLOP, locale,
                              {{"origin_server", origin_server},
                               {"username", username},
                               {"source_ip", source_ip},
                               {"client_info", client_info},
                               {"localized_reason", localized_reason}});
}

std::string render_muzzle_notice(ProtocolLocale locale, std::string_view actor,
                                 std::string_view target, bool muzzle, std::string_view reason) {
  std::string out = render_protocol_text(muzzle ? Key::MUZZLE : Key::UNMUZZLE, locale,
                                         {{"actor", actor}, {"target", target}});
  if (!reason.empty()) out.append(" : ").append(reason);
  return out;
}

Payload render_private_message_offline_bytes(ProtocolLocale locale, std::string_view username,
                                             protocol::Encoding encoding) {
  std::string text(lookup_protocol_text(Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, locale));
  text.append(username).append(lookup_protocol_text(Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, locale));
  return payload_of(protocol::encode_text(text, encoding));
}

Payload render_unknown_command_bytes(ProtocolLocale locale, CommandFamily family,
                                     std::string_view command, protocol::Encoding encoding) {
  const Key suffix = family == CommandFamily::Admin    ? Key::UNKNOWN_ADMIN_COMMAND_SUFFIX
                     : family == CommandFamily::Server ? Key::UNKNOWN_SERVER_COMMAND_SUFFIX
                                                       : Key::UNKNOWN_COMMAND_SUFFIX;
  std::string text(lookup_protocol_text(Key::UNKNOWN_COMMAND_PREFIX, locale));
  text.append(command).append(lookup_protocol_text(suffix, locale));
  return payload_of(protocol::encode_text(text, encoding));
}

Payload render_linked_server_row_bytes(ProtocolLocale locale, std::string_view host,
                                       std::optional<std::string_view> parent_host,
                                       std::optional<std::int64_t> server_id,
                                       std::int32_t first_users, std::int32_t second_users,
                                       protocol::Encoding encoding) {
  std::string text(host);
  if (parent_host) text.append(" (->").append(*parent_host).append(")");
  text.append("\t   ");
  if (server_id) {
    text.append(lookup_protocol_text(Key::LINKED_SERVER_ID_LABEL, locale))
        .append(std::to_string(*server_id))
        .append(", ");
  }
  text.append(lookup_protocol_text(Key::LINKED_SERVER_USERS_LABEL, locale))
      .append(std::to_string(first_users))
      .append("/")
      .append(std::to_string(second_users));
  return payload_of(protocol::encode_text(text, encoding));
}

Payload render_point_share_blocked_bytes(ProtocolLocale locale, Key operation_key,
                                         std::optional<std::string_view> sender_label,
                                         const ShareShortfall& shortfall, protocol::Encoding encoding) {
  const std::string_view operation = lookup_protocol_text(operation_key, locale);
  const std::string shared_files = std::to_string(shortfall.shared_files);
  const std::string required_files = std::to_string(shortfall.required_files);
  const std::string shared_mb = std::to_string(shortfall.shared_mb);
  const std::string required_mb = std::to_string(shortfall.required_mb);
  std::string text;
  if (shortfall.kind == 0) {
    text = render_protocol_text(Key::POINT_SHARE_BLOCKED_FILES, locale,
                                {{"operation", operation},
                                 {"shared_files", shared_files},
                                 {"required_files", required_files}});
  } else if (shortfall.kind == 1) {
    text = render_protocol_text(
        Key::POINT_SHARE_BLOCKED_SIZE, locale,
        {{"operation", operation}, {"shared_mb", shared_mb}, {"required_mb", required_mb}});
  } else {
    text = render_protocol_text(Key::POINT_SHARE_BLOCKED_BOTH, locale,
                                {{"operation", operation},
                                 {"shared_files", shared_files},
                                 {"required_files", required_files},
                                 {"shared_mb", shared_mb},
                                 {"required_mb", required_mb}});
  }
  if (sender_label) text = "<" + std::string(*sender_label) + "> " + text;
  return payload_of(protocol::encode_text(text, encoding));
}

Payload format_server_pong_wallop_bytes(ProtocolLocale locale, std::string_view prefix,
                                        std::string_view server, std::uint32_t round_trip_ms,
                                        protocol::Encoding encoding) {
  if (prefix.empty()) return format_server_pong_bytes(locale, server, round_trip_ms, encoding);
  std::string text(prefix);
  text.append(" Server Pong from ")
      .append(server)
      .append(": ")
      .append(format_thousands_dot(round_trip_ms))
      .append(" Ms.");
  return payload_of(protocol::encode_text(text, encoding));
}

Payload format_server_pong_bytes(ProtocolLocale, std::string_view server,
                                 std::uint32_t round_trip_ms, protocol::Encoding encoding) {
  std::string text("Server Pong from ");
  text.append(server).append(": ").append(format_thousands_dot(round_trip_ms)).append(" Ms.");
  return payload_of(protocol::encode_text(text, encoding));
}

std::optional<std::vector<protocol::SharedBytes>> collect_user_mode_help_lines(
    ProtocolLocale locale, bool full, protocol::Encoding encoding) {
  std::vector<Key> keys;
  if (full) {
    for (auto k = static_cast<std::uint16_t>(Key::USER_MODE_HELP_1);
         k <= static_cast<std::uint16_t>(Key::USER_MODE_HELP_28); ++k) {
      keys.push_back(static_cast<Key>(k));
    }
  } else {
    keys = {Key::USER_MODE_HELP_1, Key::USER_MODE_HELP_2, Key::USER_MODE_HELP_3,
            Key::USER_MODE_HELP_29, Key::USER_MODE_HELP_28};
  }
  std::vector<protocol::SharedBytes> lines;
  lines.reserve(keys.size());
  for (const Key key : keys) {
    auto bytes = protocol::encode_text(lookup_protocol_text(key, locale), encoding);
    if (!bytes) return std::nullopt;
    lines.push_back(std::move(*bytes));
  }
  return lines;
}

std::vector<std::string> collect_channel_help_lines(ProtocolLocale locale,
                                                    std::uint8_t viewer_level, bool console,
                                                    bool full_view, bool topic,
                                                    std::string_view alias) {
  auto lines = collect_level_filtered_text_lines(kChannelHelpTable, locale, viewer_level, console,
                                                 full_view, topic);
  if (alias.empty() || lines.empty()) return lines;
  const std::string_view invite = lookup_protocol_text(Key::CHANNEL_HELP_16, locale);
  const auto at = std::find(lines.begin(), lines.end(), invite);
  if (at == lines.end()) return lines;
  const std::string slot = ">" + std::string(alias);
  lines.insert(at + 1,
               render_protocol_text(Key::CHANNEL_HELP_INVITE_ALIAS, locale, {{"alias", slot}}));
  return lines;
}

std::array<std::string_view, 11> collect_msgserv_help_lines(ProtocolLocale locale) {
  return consecutive_texts<11>(Key::MSGSERV_HELP_1, locale);
}

std::array<std::string_view, 29> collect_operserv_help_lines(ProtocolLocale locale) {
  return consecutive_texts<29>(Key::OPERSERV_HELP_1, locale);
}

std::array<std::string_view, 24> collect_chanserv_help_lines(ProtocolLocale locale) {
  return consecutive_texts<24>(Key::CHANSERV_HELP_1, locale);
}

}  // namespace brellix::texts
