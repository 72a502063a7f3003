// Composite renderers: messages made of several catalogue texts, of a caller's
// value between two texts, or of a fixed layout around a number, and the help
// listings of the user modes, the channel commands and the services of the
// "Server" pseudo-user. They follow the rules of message_renderers.h: locale
// first, raw-text flag last for a payload, looked-up texts used unchanged,
// nothing when a text cannot be encoded. A pair or list is returned whole or
// not at all. Plain functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "texts/message_renderers.h"
#include "protocol/text_payload.h"

namespace brellix::texts {

// "Active" or "Remote", followed by " " and the WHOIS_STATE text when cloaked.
std::string render_whois_state(ProtocolLocale locale, bool remote, bool cloaked);

// The shared-size line appended to a WHOIS body: CR LF, a label by layout
// (0: " Size      : ", 1: the Japanese label and two tabs, other: the
// WHOIS_SHARED_SIZE text and two tabs with `label`, else "Shared Size: "),
// the size with "," between groups of three digits, and " MB".
std::string format_whois_shared_size(ProtocolLocale locale, std::uint8_t layout, bool label,
                                     std::uint64_t shared_mib);

// UNREGISTERED_LOGIN_WALLOP. `source_ip` is the address in its usual text
// form; the client version, when known, follows the software after a space.
std::string render_unregistered_login_wallop(ProtocolLocale locale, std::string_view origin_server,
                                             std::string_view username, std::string_view source_ip,
                                             std::string_view client_software,
                                             std::optional<std::string_view> client_version,
                                             std::string_view localized_reason);

// MUZZLE or UNMUZZLE, with " : " and the reason appended when there is one.
std::string render_muzzle_notice(ProtocolLocale locale, std::string_view actor,
                                 std::string_view target, bool muzzle, std::string_view reason);

// The offline prefix, the user name and the offline suffix.
Payload render_private_message_offline_bytes(ProtocolLocale locale, std::string_view username,
                                             protocol::Encoding encoding);

// Command families of the unknown-command reply.
enum class CommandFamily : std::uint8_t { Ordinary = 0, Admin = 1, Server = 2 };

// The unknown-command prefix, the command text and the family's suffix.
Payload render_unknown_command_bytes(ProtocolLocale locale, CommandFamily family,
                                     std::string_view command, protocol::Encoding encoding);

// "<host>[ (-><parent>)]\t   [id=<id>, ]users=<a>/<b>".
Payload render_linked_server_row_bytes(ProtocolLocale locale, std::string_view host,
                                       std::optional<std::string_view> parent_host,
                                       std::optional<std::int64_t> server_id,
                                       std::int32_t first_users, std::int32_t second_users,
                                       protocol::Encoding encoding);

// What a share-shortfall refusal reports; kind 0 too few files, 1 too little
// size, any other value both.
struct ShareShortfall {
  std::uint64_t shared_files = 0;
  std::uint64_t required_files = 0;
  std::uint64_t shared_mb = 0;
  std::uint64_t required_mb = 0;
  std::uint8_t kind = 0;
};

// The refusal of an operation (POINT_SHARE_OPERATION_SEARCH, _BROWSE or
// _DOWNLOAD) for too few shares, after "<label> " when a sender label is given.
Payload render_point_share_blocked_bytes(ProtocolLocale locale, Key operation_key,
                                         std::optional<std::string_view> sender_label,
                                         const ShareShortfall& shortfall, protocol::Encoding encoding);

// "<prefix> Server Pong from <server>: <ms> Ms." and the same without prefix,
// the time grouped with ".".
Payload format_server_pong_wallop_bytes(ProtocolLocale locale, std::string_view prefix,
                                        std::string_view server, std::uint32_t round_trip_ms,
                                        protocol::Encoding encoding);
Payload format_server_pong_bytes(ProtocolLocale locale, std::string_view server,
                                 std::uint32_t round_trip_ms, protocol::Encoding encoding);

// The user-mode help: all 28 lines with `full`, else the five short lines.
std::optional<std::vector<protocol::SharedBytes>> collect_user_mode_help_lines(
    ProtocolLocale locale, bool full, protocol::Encoding encoding);

// The channel help for a viewer, ended by "."; with a non-empty alias the
// alias line is inserted after the >invite line.
std::vector<std::string> collect_channel_help_lines(ProtocolLocale locale,
                                                    std::uint8_t viewer_level, bool console,
                                                    bool full_view, bool topic,
                                                    std::string_view alias);

// The help lists of the MsgServ, OperServ and ChanServ services, unchanged.
std::array<std::string_view, 11> collect_msgserv_help_lines(ProtocolLocale locale);
std::array<std::string_view, 29> collect_operserv_help_lines(ProtocolLocale locale);
std::array<std::string_view, 24> collect_chanserv_help_lines(ProtocolLocale locale);

}  // namespace brellix::texts
