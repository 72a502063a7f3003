// The validating writer of guild payloads: fields are checked in the order
// each type fixes, records are read back, and nothing is written for a
// refused message.
#include <limits>

#include "guild/wire/guild_wire.h"
#include "guild/wire/wire_fields.h"
#include "protocol/qeb/capability.h"
#include "support/unicode.h"

namespace brellix::guild::wire {

namespace {

using Refusal = std::optional<std::string_view>;

GuildEncodeError invalid(std::string_view field) { return {GuildEncodeError::Kind::InvalidField, field, 0}; }

bool bad_srv(std::string_view text) { return !is_valid_server_name(text); }
bool bad_nick(std::string_view text) { return !is_valid_guild_token(text); }

bool bad_description(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) return true;
    const char32_t c = *code_point;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}
bool bad_quoted(std::string_view text) { return text.find('"') != std::string_view::npos || has_control(text); }

bool bad_abbreviation(std::string_view text) { return text.empty() || !is_wire_abbreviation(text); }

std::string num(std::uint64_t value) { return std::to_string(value); }

template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  bool first = true;
  auto add = [&](std::string_view part) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(part);
  };
  (add(parts), ...);
  return out;
}
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The checks and the payload of one message; a refusal names the field.
struct Written {
  std::optional<std::string_view> refused;
  std::string payload;
};
Written refuse(std::string_view field) { return {field, {}}; }
Written ok(std::string payload) { return {std::nullopt, std::move(payload)}; }

Written write_relay(const UserRelay& m) {
  auto kind = relay_kind_of_type(m.relayed_type);
  if (!kind) return refuse("type");
  auto body = parse_relay_body(*kind, m.body);
  if (!body || features::render_relay_body(*body) != m.body) return refuse("body");
  const bool endpoint_free = m.relayed_type == 640 || m.relayed_type == 641;
  if (!endpoint_free && (m.address != 0 || m.port != 0)) return refuse("endpoint");
  if (bad_srv(m.server)) return refuse("srv");
  if (bad_nick(m.to)) return refuse("nick");
  return ok(join(m.server, num(m.relayed_type), m.to, num(m.address), num(m.port), m.body));
}

// The handshake, the keep-alive and the session's end and errors, and the
// cluster's members.
template <typename T>
Written write_session_message(const T& m) {
  if constexpr (std::is_same_v<T, InitiatorHello>) {
    if (m.max_version < m.min_version) return refuse("version");
    if (bad_srv(m.server)) return refuse("srv");
    if (!is_lower_hex(m.nonce, 32)) return refuse("nonce");
    if (!is_capability_text(m.capabilities)) return refuse("capabilities");
    if (bad_abbreviation(m.abbreviation)) return refuse("abbr");
    return ok(join(std::string_view("GUILD"), num(m.min_version), num(m.max_version), m.server, m.nonce,
                   m.capabilities, m.abbreviation));
  } else if constexpr (std::is_same_v<T, AcceptorHello>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (!is_lower_hex(m.nonce, 32)) return refuse("nonce");
    if (!is_capability_text(m.capabilities)) return refuse("capabilities");
    if (bad_abbreviation(m.abbreviation)) return refuse("abbr");
    return ok(join(num(m.version), m.server, m.nonce, m.capabilities, m.abbreviation));
  } else if constexpr (std::is_same_v<T, InitiatorProof> || std::is_same_v<T, AcceptorProof>) {
    if (!is_lower_hex(m.proof, 64)) return refuse("proof");
    return ok(m.proof);
  } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
    if (!is_cookie(m.cookie)) return refuse("cookie");
    return ok(m.cookie);
  } else if constexpr (std::is_same_v<T, Close>) {
    if (bad_description(m.description)) return refuse("description");
    std::string payload = num(close_code(m.reason));
    if (!m.description.empty()) payload += " " + m.description;
    return ok(std::move(payload));
  } else if constexpr (std::is_same_v<T, PeerError>) {
    if (bad_description(m.description)) return refuse("description");
    std::string payload = join(num(m.target_type), num(m.code));
    if (!m.description.empty()) payload += " " + m.description;
    return ok(std::move(payload));
  } else {
    static_assert(std::is_same_v<T, ClusterMembers>);
    auto checked = protocol::qeb::check_server_name_list(m.members);
    if (!checked) return refuse(checked.error().field);
    std::string members;
    for (const auto& member : *checked) {
      if (member == "-") return refuse("srv");
      if (!members.empty()) members.push_back(' ');
      members += member;
    }
    if (bad_srv(m.server)) return refuse("srv");
    return ok(join(m.server, members.empty() ? std::string("-") : members));
  }
}

// Users coming and going, and the shared channels.
template <typename T>
Written write_presence(const T& m) {
  if constexpr (std::is_same_v<T, UserOnline>) {
    if (m.speed > 10) return refuse("speed");
    if (m.login_time < 0) return refuse("login_time");
    if (bad_quoted(m.client)) return refuse("client");
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.nick)) return refuse("nick");
    return ok(join(m.server, m.nick, num(static_cast<std::uint64_t>(m.login_time)), user_level_name(m.level),
                   num(m.shared), num(m.speed), in_quotes(m.client), num(m.hidden)));
  } else if constexpr (std::is_same_v<T, UserOffline>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.nick)) return refuse("nick");
    return ok(join(m.server, m.nick));
  } else if constexpr (std::is_same_v<T, UserSyncCount>) {
    if (bad_srv(m.server)) return refuse("srv");
    return ok(join(m.server, num(m.count)));
  } else if constexpr (std::is_same_v<T, ChannelJoin> || std::is_same_v<T, ChannelPart>) {
    if (m.speed > 10) return refuse("speed");
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.channel)) return refuse("ch");
    if (bad_nick(m.nick)) return refuse("nick");
    return ok(join(m.server, m.channel, m.nick, num(m.shared), num(m.speed)));
  } else if constexpr (std::is_same_v<T, ChannelText> || std::is_same_v<T, ChannelEmote>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.channel)) return refuse("ch");
    if (bad_nick(m.nick)) return refuse("nick");
    if constexpr (std::is_same_v<T, ChannelEmote>) {
      return ok(join(m.server, m.channel, m.nick, in_quotes(m.text)));
    } else {
      return ok(join(m.server, m.channel, m.nick, m.text));
    }
  } else {
    static_assert(std::is_same_v<T, ChannelTopic>);
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.channel)) return refuse("ch");
    return ok(join(m.server, m.channel, m.topic));
  }
}

// Private messages, browses and searches.
template <typename T>
Written write_query(const T& m) {
  if constexpr (std::is_same_v<T, PrivateMessage> || std::is_same_v<T, PrivateMessageFailure>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.to) || bad_nick(m.from)) return refuse("nick");
    if constexpr (std::is_same_v<T, PrivateMessage>) {
      return ok(join(m.server, m.to, m.from, m.text));
    } else {
      return ok(join(m.server, m.to, m.from, num(m.code)));
    }
  } else if constexpr (std::is_same_v<T, BrowseRequest>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (m.request_id == 0) return refuse("request_id");
    if (bad_nick(m.target)) return refuse("nick");
    if (m.max_count == 0) return refuse("max_count");
    if (bad_nick(m.requester)) return refuse("nick");
    return ok(join(m.server, num(m.request_id), m.target, num(m.max_count), m.requester));
  } else if constexpr (std::is_same_v<T, BrowseResult>) {
    const std::string record = features::format_browse_record(m.entry);
    auto back = features::parse_browse_record(record);
    if (!back || *back != m.entry) return refuse("body");
    if (bad_srv(m.server)) return refuse("srv");
    if (m.request_id == 0) return refuse("request_id");
    return ok(join(m.server, num(m.request_id), record));
  } else if constexpr (std::is_same_v<T, BrowseEnd>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (m.request_id == 0) return refuse("request_id");
    if (bad_nick(m.nick)) return refuse("nick");
    return ok(join(m.server, num(m.request_id), num(m.code), m.nick, num(m.count)));
  } else if constexpr (std::is_same_v<T, RequestEnd>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (m.request_id == 0) return refuse("request_id");
    return ok(join(m.server, num(m.request_id)));
  } else if constexpr (std::is_same_v<T, SearchRequest>) {
    if (m.query.empty() || has_control(m.query)) return refuse("query");
    if (bad_srv(m.server)) return refuse("srv");
    if (m.request_id == 0) return refuse("request_id");
    if (bad_nick(m.requester)) return refuse("nick");
    if (m.max_count == 0 || m.max_count > 1000) return refuse("max_count");
    return ok(join(m.server, num(m.request_id), m.requester, num(m.max_count), m.query));
  } else if constexpr (std::is_same_v<T, SearchResult>) {
    const std::string record = features::format_search_record(m.result);
    auto back = features::parse_search_record(record);
    if (!back || *back != m.result) return refuse("body");
    if (bad_srv(m.server)) return refuse("srv");
    if (m.request_id == 0) return refuse("request_id");
    return ok(join(m.server, num(m.request_id), record));
  } else {
    static_assert(std::is_same_v<T, SearchEnd>);
    if (bad_srv(m.server)) return refuse("srv");
    if (m.request_id == 0) return refuse("request_id");
    return ok(join(m.server, num(m.request_id), num(m.code), num(m.count)));
  }
}

// Transfers, pushes and relayed user messages.
template <typename T>
Written write_transfer(const T& m) {
  if constexpr (std::is_same_v<T, TransferRequest> || std::is_same_v<T, PushRequest> ||
                std::is_same_v<T, TransferRefused>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.to) || bad_nick(m.from)) return refuse("nick");
    if (bad_quoted(m.filename)) return refuse("filename");
    return ok(join(m.server, m.to, m.from, in_quotes(m.filename)));
  } else if constexpr (std::is_same_v<T, TransferAnswer> || std::is_same_v<T, PushAnswer>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.nick)) return refuse("nick");
    const std::string record = format_transfer_answer(m.answer);
    auto back = parse_transfer_answer(record);
    if (!back || *back != m.answer) return refuse("body");
    return ok(join(m.server, m.nick, record));
  } else if constexpr (std::is_same_v<T, TransferFailure>) {
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.to) || bad_nick(m.from)) return refuse("nick");
    if (bad_quoted(m.filename)) return refuse("filename");
    return ok(join(m.server, m.to, num(m.code), m.from, in_quotes(m.filename)));
  } else if constexpr (std::is_same_v<T, UserRelay>) {
    return write_relay(m);
  } else {
    static_assert(std::is_same_v<T, UserRelayFailure>);
    if (bad_srv(m.server)) return refuse("srv");
    if (bad_nick(m.to) || bad_nick(m.from)) return refuse("nick");
    return ok(join(m.server, num(m.relayed_type), m.to, m.from, num(m.code)));
  }
}

template <typename T, typename... Types>
constexpr bool is_any_of = (std::is_same_v<T, Types> || ...);

template <typename T>
constexpr bool is_session_message =
    is_any_of<T, InitiatorHello, AcceptorHello, InitiatorProof, AcceptorProof, Ping, Pong, Close, PeerError,
              ClusterMembers>;
template <typename T>
constexpr bool is_presence =
    is_any_of<T, UserOnline, UserOffline, UserSyncCount, ChannelJoin, ChannelPart, ChannelText, ChannelEmote,
              ChannelTopic>;
template <typename T>
constexpr bool is_query = is_any_of<T, PrivateMessage, PrivateMessageFailure, BrowseRequest, BrowseResult, BrowseEnd,
                                    RequestEnd, SearchRequest, SearchResult, SearchEnd>;

// Every other type is a transfer's or a relay's; `write_transfer` refuses to
// compile for one it does not know.
Written write(const GuildMessage& message) {
  return std::visit(
      [](const auto& m) -> Written {
        using T = std::decay_t<decltype(m)>;
        if constexpr (is_session_message<T>) {
          return write_session_message(m);
        } else if constexpr (is_presence<T>) {
          return write_presence(m);
        } else if constexpr (is_query<T>) {
          return write_query(m);
        } else {
          return write_transfer(m);
        }
      },
      message);
}

}  // namespace

std::string format_transfer_answer(const TransferAnswerRecord& record) {
  return join(record.nick, num(record.address), num(record.port), in_quotes(record.filename), record.checksum,
              num(record.speed));
}

std::expected<protocol::Message, GuildEncodeError> encode_guild_message(const GuildMessage& message,
                                                                        std::size_t max_payload) {
  Written written = write(message);
  if (written.refused) return std::unexpected(invalid(*written.refused));
  const std::size_t limit = std::min<std::size_t>(max_payload, kGuildMaxPayload);
  if (written.payload.size() > limit) {
    return std::unexpected(GuildEncodeError{GuildEncodeError::Kind::PayloadOverLimit, {}, written.payload.size()});
  }
  return protocol::Message{guild_message_type(message), protocol::SharedBytes::copy_of(written.payload)};
}

std::optional<protocol::SharedBytes> encode_guild_frame(const GuildMessage& message) {
  auto encoded = encode_guild_message(message, kGuildMaxPayload);
  if (!encoded) return std::nullopt;
  auto frame = protocol::encode_frame(*encoded, kGuildMaxPayload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace brellix::guild::wire
