// The strict reader of guild payloads: every grammar is read whole or the
// payload is refused; nothing is repaired, trimmed or case-folded.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "guild/store/guild_names.h"
#include "guild/wire/guild_wire.h"
#include "guild/wire/wire_fields.h"
#include "protocol/qeb/capability.h"
#include "support/unicode.h"

namespace brellix::guild::wire {

namespace {

constexpr std::array<std::uint16_t, 34> kTypes = {9000, 9001, 9002, 9003, 9004, 9005, 9006, 9007, 9008,
                                                  9010, 9011, 9012, 9020, 9021, 9022, 9023, 9024, 9030,
                                                  9031, 9040, 9041, 9042, 9043, 9050, 9051, 9052, 9060,
                                                  9061, 9062, 9063, 9064, 9065, 9080, 9081};

// The part of the payload not yet read.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // The text before the next space; the space must exist and the field must
  // not be empty.
  std::optional<std::string_view> next() {
    const auto space = rest_.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    std::string_view field = rest_.substr(0, space);
    rest_.remove_prefix(space + 1);
    return field;
  }
  // The whole remainder: not empty, no space.
  std::optional<std::string_view> last() {
    if (rest_.empty() || rest_.find(' ') != std::string_view::npos) return std::nullopt;
    return std::exchange(rest_, {});
  }
  std::string_view rest() { return std::exchange(rest_, {}); }
  // A quoted field followed by a space.
  std::optional<std::string_view> quoted_middle() {
    if (rest_.empty() || rest_.front() != '"') return std::nullopt;
    const auto close = rest_.find('"', 1);
    if (close == std::string_view::npos || close + 1 >= rest_.size() || rest_[close + 1] != ' ') return std::nullopt;
    std::string_view field = rest_.substr(1, close - 1);
    rest_.remove_prefix(close + 2);
    return field;
  }

 private:
  std::string_view rest_;
};

template <typename T>
std::optional<T> number(std::optional<std::string_view> field, std::uint64_t max = std::numeric_limits<T>::max()) {
  if (!field) return std::nullopt;
  auto value = parse_wire_number(*field, max);
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

std::optional<std::string> server(std::optional<std::string_view> field) {
  if (!field || !guild::is_valid_server_name(*field)) return std::nullopt;
  return std::string(*field);
}
std::optional<std::string> token(std::optional<std::string_view> field) {
  if (!field || !is_valid_guild_token(*field)) return std::nullopt;
  return std::string(*field);
}
std::optional<std::uint32_t> request_id(std::optional<std::string_view> field) {
  auto id = number<std::uint32_t>(field);
  if (!id || *id == 0) return std::nullopt;
  return id;
}

// The code and the description of 9006 and 9007.
std::optional<std::pair<std::uint8_t, std::string>> code_and_description(std::string_view text) {
  const auto space = text.find(' ');
  auto code = number<std::uint8_t>(text.substr(0, space));
  if (!code) return std::nullopt;
  std::string description = space == std::string_view::npos ? std::string() : std::string(text.substr(space + 1));
  return std::make_pair(*code, std::move(description));
}

// A token and a quoted tail that ends the payload.
std::optional<std::pair<std::string, std::string>> token_and_quoted_tail(Cursor& cursor) {
  auto from = token(cursor.next());
  if (!from) return std::nullopt;
  const std::string_view tail = cursor.rest();
  if (tail.size() < 2 || tail.front() != '"' || tail.back() != '"') return std::nullopt;
  const std::string_view inner = tail.substr(1, tail.size() - 2);
  if (inner.find('"') != std::string_view::npos || has_control(inner)) return std::nullopt;
  return std::make_pair(std::move(*from), std::string(inner));
}

std::optional<GuildMessage> transfer_notice(std::uint16_t type, Cursor& cursor) {
  auto srv = server(cursor.next());
  auto to = srv ? token(cursor.next()) : std::nullopt;
  auto tail = to ? token_and_quoted_tail(cursor) : std::nullopt;
  if (!tail) return std::nullopt;
  TransferNotice notice{std::move(*srv), std::move(*to), std::move(tail->first), std::move(tail->second)};
  if (type == 9060) return TransferRequest{std::move(notice)};
  if (type == 9062) return PushRequest{std::move(notice)};
  return TransferRefused{std::move(notice)};
}

std::optional<GuildMessage> transfer_reply(std::uint16_t type, Cursor& cursor) {
  auto srv = server(cursor.next());
  auto nick = srv ? token(cursor.next()) : std::nullopt;
  auto answer = nick ? parse_transfer_answer(cursor.rest()) : std::nullopt;
  if (!answer) return std::nullopt;
  TransferReply reply{std::move(*srv), std::move(*nick), std::move(*answer)};
  if (type == 9061) return TransferAnswer{std::move(reply)};
  return PushAnswer{std::move(reply)};
}

std::optional<GuildMessage> membership(std::uint16_t type, Cursor& cursor) {
  auto srv = server(cursor.next());
  auto channel = srv ? token(cursor.next()) : std::nullopt;
  auto nick = channel ? token(cursor.next()) : std::nullopt;
  auto shared = nick ? number<std::uint32_t>(cursor.next()) : std::nullopt;
  auto speed = shared ? number<std::uint8_t>(cursor.last(), 10) : std::nullopt;
  if (!speed) return std::nullopt;
  ChannelMembership m{std::move(*srv), std::move(*channel), std::move(*nick), *shared, *speed};
  if (type == 9020) return ChannelJoin{std::move(m)};
  return ChannelPart{std::move(m)};
}

std::optional<GuildMessage> decode_hello(Cursor& cursor) {
  auto literal = cursor.next();
  if (!literal || *literal != "GUILD") return std::nullopt;
  auto min = number<std::uint16_t>(cursor.next());
  auto max = min ? number<std::uint16_t>(cursor.next()) : std::nullopt;
  if (!max || *min > *max) return std::nullopt;
  auto srv = server(cursor.next());
  auto nonce = srv ? cursor.next() : std::nullopt;
  if (!nonce || !is_lower_hex(*nonce, 32)) return std::nullopt;
  auto capabilities = cursor.next();
  if (!capabilities || !is_capability_text(*capabilities)) return std::nullopt;
  auto abbreviation = cursor.last();
  if (!abbreviation || !is_wire_abbreviation(*abbreviation)) return std::nullopt;
  return InitiatorHello{*min, *max, std::move(*srv), std::string(*nonce), std::string(*capabilities),
                        std::string(*abbreviation)};
}

std::optional<GuildMessage> decode_acceptor_hello(Cursor& cursor) {
  auto version = number<std::uint16_t>(cursor.next());
  auto srv = version ? server(cursor.next()) : std::nullopt;
  auto nonce = srv ? cursor.next() : std::nullopt;
  if (!nonce || !is_lower_hex(*nonce, 32)) return std::nullopt;
  auto capabilities = cursor.next();
  if (!capabilities || !is_capability_text(*capabilities)) return std::nullopt;
  auto abbreviation = cursor.last();
  if (!abbreviation || !is_wire_abbreviation(*abbreviation)) return std::nullopt;
  return AcceptorHello{*version, std::move(*srv), std::string(*nonce), std::string(*capabilities),
                       std::string(*abbreviation)};
}

std::optional<GuildMessage> decode_user_online(Cursor& cursor) {
  auto srv = server(cursor.next());
  auto nick = srv ? token(cursor.next()) : std::nullopt;
  auto login = nick ? number<std::int64_t>(cursor.next(), std::numeric_limits<std::int64_t>::max()) : std::nullopt;
  auto level_field = login ? cursor.next() : std::nullopt;
  auto level = level_field ? parse_user_level(*level_field) : std::nullopt;
  auto shared = level ? number<std::uint32_t>(cursor.next()) : std::nullopt;
  auto speed = shared ? number<std::uint8_t>(cursor.next(), 10) : std::nullopt;
  auto client = speed ? cursor.quoted_middle() : std::nullopt;
  auto hidden = client ? number<std::uint32_t>(cursor.last()) : std::nullopt;
  if (!hidden) return std::nullopt;
  return UserOnline{std::move(*srv), std::move(*nick), *login, *level, *shared, *speed, std::string(*client), *hidden};
}

std::optional<GuildMessage> decode_cluster(Cursor& cursor) {
  auto srv = server(cursor.next());
  if (!srv) return std::nullopt;
  const std::string_view rest = cursor.rest();
  ClusterMembers members{std::move(*srv), {}};
  if (rest == "-") return members;
  auto names = protocol::qeb::read_server_name_list(rest);
  if (!names) return std::nullopt;
  // A lone hyphen is the empty list, never a member.
  if (std::find(names->begin(), names->end(), "-") != names->end()) return std::nullopt;
  members.members = std::move(*names);
  return members;
}

// The handshake (9000 to 9003), the keep-alive, the session's end and errors,
// and the cluster's members.
std::optional<GuildMessage> decode_session_message(std::uint16_t type, std::string_view payload, Cursor& cursor) {
  switch (type) {
    case 9000:
      return decode_hello(cursor);
    case 9001:
      return decode_acceptor_hello(cursor);
    case 9002:
    case 9003: {
      if (!is_lower_hex(payload, 64)) return std::nullopt;
      if (type == 9002) return InitiatorProof{{std::string(payload)}};
      return AcceptorProof{{std::string(payload)}};
    }
    case 9004:
    case 9005: {
      if (!is_cookie(payload)) return std::nullopt;
      if (type == 9004) return Ping{{std::string(payload)}};
      return Pong{{std::string(payload)}};
    }
    case 9006: {
      auto parts = code_and_description(payload);
      if (!parts) return std::nullopt;
      return Close{static_cast<GuildCloseReason>(parts->first), std::move(parts->second)};
    }
    case 9007: {
      auto target = number<std::uint16_t>(cursor.next());
      auto parts = target ? code_and_description(cursor.rest()) : std::nullopt;
      if (!parts) return std::nullopt;
      return PeerError{*target, parts->first, std::move(parts->second)};
    }
    case 9008:
      return decode_cluster(cursor);
    default:
      return std::nullopt;
  }
}

// Users coming and going (9010 to 9012) and the shared channels (9020 to 9024).
std::optional<GuildMessage> decode_presence(std::uint16_t type, Cursor& cursor) {
  switch (type) {
    case 9010:
      return decode_user_online(cursor);
    case 9011: {
      auto srv = server(cursor.next());
      auto nick = srv ? token(cursor.last()) : std::nullopt;
      if (!nick) return std::nullopt;
      return UserOffline{std::move(*srv), std::move(*nick)};
    }
    case 9012: {
      auto srv = server(cursor.next());
      auto count = srv ? number<std::uint32_t>(cursor.last()) : std::nullopt;
      if (!count) return std::nullopt;
      return UserSyncCount{std::move(*srv), *count};
    }
    case 9020:
    case 9021:
      return membership(type, cursor);
    case 9022:
    case 9023: {
      auto srv = server(cursor.next());
      auto channel = srv ? token(cursor.next()) : std::nullopt;
      auto nick = channel ? token(cursor.next()) : std::nullopt;
      if (!nick) return std::nullopt;
      std::string_view text = cursor.rest();
      if (type == 9022) return ChannelText{{std::move(*srv), std::move(*channel), std::move(*nick), std::string(text)}};
      if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
      return ChannelEmote{
          {std::move(*srv), std::move(*channel), std::move(*nick), std::string(text.substr(1, text.size() - 2))}};
    }
    case 9024: {
      auto srv = server(cursor.next());
      auto channel = srv ? token(cursor.next()) : std::nullopt;
      if (!channel) return std::nullopt;
      return ChannelTopic{std::move(*srv), std::move(*channel), std::string(cursor.rest())};
    }
    default:
      return std::nullopt;
  }
}

// Private messages (9030, 9031), browses (9040 to 9043) and searches (9050 to
// 9052).
std::optional<GuildMessage> decode_query(std::uint16_t type, Cursor& cursor) {
  switch (type) {
    case 9030: {
      auto srv = server(cursor.next());
      auto to = srv ? token(cursor.next()) : std::nullopt;
      auto from = to ? token(cursor.next()) : std::nullopt;
      if (!from) return std::nullopt;
      return PrivateMessage{std::move(*srv), std::move(*to), std::move(*from), std::string(cursor.rest())};
    }
    case 9031: {
      auto srv = server(cursor.next());
      auto to = srv ? token(cursor.next()) : std::nullopt;
      auto from = to ? token(cursor.next()) : std::nullopt;
      auto code = from ? number<std::uint8_t>(cursor.last()) : std::nullopt;
      if (!code) return std::nullopt;
      return PrivateMessageFailure{std::move(*srv), std::move(*to), std::move(*from), *code};
    }
    case 9040: {
      auto srv = server(cursor.next());
      auto id = srv ? request_id(cursor.next()) : std::nullopt;
      auto target = id ? token(cursor.next()) : std::nullopt;
      auto max = target ? number<std::uint32_t>(cursor.next()) : std::nullopt;
      auto requester = max && *max != 0 ? token(cursor.last()) : std::nullopt;
      if (!requester) return std::nullopt;
      return BrowseRequest{std::move(*srv), *id, std::move(*target), *max, std::move(*requester)};
    }
    case 9041: {
      auto srv = server(cursor.next());
      auto id = srv ? request_id(cursor.next()) : std::nullopt;
      auto entry = id ? features::parse_browse_record(cursor.rest()) : std::nullopt;
      if (!entry) return std::nullopt;
      return BrowseResult{std::move(*srv), *id, std::move(*entry)};
    }
    case 9042: {
      auto srv = server(cursor.next());
      auto id = srv ? request_id(cursor.next()) : std::nullopt;
      auto code = id ? number<std::uint8_t>(cursor.next()) : std::nullopt;
      auto nick = code ? token(cursor.next()) : std::nullopt;
      auto count = nick ? number<std::uint32_t>(cursor.last()) : std::nullopt;
      if (!count) return std::nullopt;
      return BrowseEnd{std::move(*srv), *id, *code, std::move(*nick), *count};
    }
    case 9043: {
      auto srv = server(cursor.next());
      auto id = srv ? request_id(cursor.last()) : std::nullopt;
      if (!id) return std::nullopt;
      return RequestEnd{std::move(*srv), *id};
    }
    case 9050: {
      auto srv = server(cursor.next());
      auto id = srv ? request_id(cursor.next()) : std::nullopt;
      auto requester = id ? token(cursor.next()) : std::nullopt;
      auto max = requester ? number<std::uint32_t>(cursor.next(), 1000) : std::nullopt;
      if (!max || *max == 0) return std::nullopt;
      const std::string_view query = cursor.rest();
      if (query.empty() || has_control(query)) return std::nullopt;
      return SearchRequest{std::move(*srv), *id, std::move(*requester), *max, std::string(query)};
    }
    case 9051: {
      auto srv = server(cursor.next());
      auto id = srv ? request_id(cursor.next()) : std::nullopt;
      auto result = id ? features::parse_search_record(cursor.rest()) : std::nullopt;
      if (!result) return std::nullopt;
      return SearchResult{std::move(*srv), *id, std::move(*result)};
    }
    case 9052: {
      auto srv = server(cursor.next());
      auto id = srv ? request_id(cursor.next()) : std::nullopt;
      auto code = id ? number<std::uint8_t>(cursor.next()) : std::nullopt;
      auto count = code ? number<std::uint32_t>(cursor.last()) : std::nullopt;
      if (!count) return std::nullopt;
      return SearchEnd{std::move(*srv), *id, *code, *count};
    }
    default:
      return std::nullopt;
  }
}

// Transfers and pushes (9060 to 9065) and relayed user messages (9080, 9081).
std::optional<GuildMessage> decode_transfer(std::uint16_t type, Cursor& cursor) {
  switch (type) {
    case 9060:
    case 9062:
    case 9063:
      return transfer_notice(type, cursor);
    case 9061:
    case 9064:
      return transfer_reply(type, cursor);
    case 9065: {
      auto srv = server(cursor.next());
      auto to = srv ? token(cursor.next()) : std::nullopt;
      auto code = to ? number<std::uint8_t>(cursor.next()) : std::nullopt;
      auto tail = code ? token_and_quoted_tail(cursor) : std::nullopt;
      if (!tail) return std::nullopt;
      return TransferFailure{std::move(*srv), std::move(*to), *code, std::move(tail->first), std::move(tail->second)};
    }
    case 9080: {
      auto srv = server(cursor.next());
      auto relayed = srv ? number<std::uint16_t>(cursor.next()) : std::nullopt;
      auto to = relayed ? token(cursor.next()) : std::nullopt;
      auto address = to ? number<std::uint32_t>(cursor.next()) : std::nullopt;
      auto port = address ? number<std::uint16_t>(cursor.next()) : std::nullopt;
      if (!port) return std::nullopt;
      const std::string_view body = cursor.rest();
      if (body.empty() || has_control(body)) return std::nullopt;
      return UserRelay{std::move(*srv), *relayed, std::move(*to), *address, *port, std::string(body)};
    }
    case 9081: {
      auto srv = server(cursor.next());
      auto relayed = srv ? number<std::uint16_t>(cursor.next()) : std::nullopt;
      auto to = relayed ? token(cursor.next()) : std::nullopt;
      auto from = to ? token(cursor.next()) : std::nullopt;
      auto code = from ? number<std::uint8_t>(cursor.last()) : std::nullopt;
      if (!code) return std::nullopt;
      return UserRelayFailure{std::move(*srv), *relayed, std::move(*to), std::move(*from), *code};
    }
    default:
      return std::nullopt;
  }
}

std::optional<GuildMessage> decode_body(std::uint16_t type, std::string_view payload) {
  Cursor cursor(payload);
  if (type < 9010) return decode_session_message(type, payload, cursor);
  if (type < 9030) return decode_presence(type, cursor);
  if (type < 9060) return decode_query(type, cursor);
  return decode_transfer(type, cursor);
}

}  // namespace

bool is_catalogue_type(std::uint16_t type) {
  for (std::uint16_t known : kTypes) {
    if (known == type) return true;
  }
  return false;
}

std::uint16_t guild_message_type(const GuildMessage& message) { return kTypes[message.index()]; }

std::optional<GuildMessage> decode_guild_message(std::uint16_t type, std::string_view payload) {
  return decode_body(type, payload);
}

GuildParse parse_guild_message(std::uint16_t type, std::string_view payload) {
  if (static_cast<std::uint16_t>(type - 9000) > 199) return NotGuild{type};
  if (!is_catalogue_type(type)) return UnknownGuildType{type};
  if (!support::is_valid_utf8(payload)) return Malformed{type};
  auto message = decode_guild_message(type, payload);
  if (!message) return Malformed{type};
  return std::move(*message);
}

std::optional<TransferAnswerRecord> parse_transfer_answer(std::string_view text) {
  Cursor cursor(text);
  auto nick = token(cursor.next());
  auto address = nick ? number<std::uint32_t>(cursor.next()) : std::nullopt;
  auto port = address ? number<std::uint16_t>(cursor.next()) : std::nullopt;
  auto filename = port ? cursor.quoted_middle() : std::nullopt;
  if (!filename || has_control(*filename)) return std::nullopt;
  auto checksum = cursor.next();
  if (!checksum || !is_printable_token(*checksum)) return std::nullopt;
  auto speed = number<std::uint8_t>(cursor.last(), 10);
  if (!speed) return std::nullopt;
  return TransferAnswerRecord{std::move(*nick), std::string(*filename), std::string(*checksum), *address, *port, *speed};
}

std::optional<std::uint8_t> relay_kind_of_type(std::uint16_t relayed_type) {
  constexpr std::array<std::uint16_t, 7> kRelayTypes = {430, 619, 626, 640, 641, 751, 752};
  for (std::uint8_t kind = 0; kind < kRelayTypes.size(); ++kind) {
    if (kRelayTypes[kind] == relayed_type) return kind;
  }
  return std::nullopt;
}

std::optional<RelayBody> parse_relay_body(std::uint8_t kind, std::string_view text) {
  if (has_control(text)) return std::nullopt;
  const auto space = text.find(' ');
  switch (kind) {
    case 0: {  // a pair of tokens
      if (space == std::string_view::npos) return std::nullopt;
      const std::string_view first = text.substr(0, space);
      const std::string_view second = text.substr(space + 1);
      if (!is_valid_guild_token(first) || !is_valid_guild_token(second)) return std::nullopt;
      return features::RelayTargetChannel{std::string(first), std::string(second)};
    }
    case 1: {  // token, quoted text, optional number
      if (space == std::string_view::npos) return std::nullopt;
      const std::string_view first = text.substr(0, space);
      std::string_view rest = text.substr(space + 1);
      if (!is_valid_guild_token(first) || rest.empty() || rest.front() != '"') return std::nullopt;
      const auto close = rest.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      features::RelayTargetFile file{std::string(first), std::string(rest.substr(1, close - 1)), std::nullopt};
      rest.remove_prefix(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ' ') return std::nullopt;
        auto value = parse_wire_number(rest.substr(1), std::numeric_limits<std::uint64_t>::max());
        if (!value) return std::nullopt;
        file.number = *value;
      }
      return file;
    }
    case 3:
    case 4:
      if (!is_valid_guild_token(text)) return std::nullopt;
      return features::RelayTargetAlone{std::string(text)};
    case 2:
    case 5:
    case 6: {
      if (space == std::string_view::npos) {
        if (!is_valid_guild_token(text)) return std::nullopt;
        return features::RelayTargetText{std::string(text), std::nullopt};
      }
      const std::string_view first = text.substr(0, space);
      const std::string_view rest = text.substr(space + 1);
      if (!is_valid_guild_token(first) || rest.empty()) return std::nullopt;
      return features::RelayTargetText{std::string(first), std::string(rest)};
    }
    default:
      return std::nullopt;
  }
}

bool tiebreak_before(std::string_view a_key, std::uint64_t a_number, std::string_view b_key, std::uint64_t b_number) {
  const std::string a = ascii_lower(a_key);
  const std::string b = ascii_lower(b_key);
  if (a != b) return b < a;
  return a_number < b_number;
}

}  // namespace brellix::guild::wire
