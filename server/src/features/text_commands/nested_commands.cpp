#include "features/text_commands/nested_commands.h"


#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/link_payloads.h"
#include "protocol/moderation_commands.h"
#include "protocol/server_control.h"
#include "protocol/user_info.h"

namespace brellix::features {
namespace {

using session_command::ParsedMessage;
using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

template <typename T>
std::optional<ParsedMessage> parsed_value(protocol::ParseOutcome<T> outcome) {
  if (!outcome.is_parsed()) return std::nullopt;
  return ParsedMessage(std::move(outcome).value());
}

// A message type the services may run, with its payload read by the type's
// parser; the type's handler runs it.
struct NestedShape {
  std::optional<ParsedMessage> parsed;
  bool keeps_payload = true;
};

std::optional<NestedShape> shape_of(const protocol::Message& m) {
  switch (m.message_type) {
    case 410: return NestedShape{parsed_value(protocol::parse_channel_topic(m))};
    case 420: case 422: case 423: case 424:
      return NestedShape{parsed_value(protocol::parse_channel_ban_command(m))};
    case 820: return NestedShape{parsed_value(protocol::parse_820(m))};
    case 823: return NestedShape{parsed_value(protocol::parse_channel_level(m))};
    case 826: return NestedShape{parsed_value(protocol::parse_channel_limit(m))};
    case 829: return NestedShape{parsed_value(protocol::parse_channel_kick(m))};
    case 10204: case 10205:
      return NestedShape{parsed_value(protocol::parse_channel_op_change(m))};
    case 10207: return NestedShape{parsed_value(protocol::parse_10207(m))};
    case 10208: return NestedShape{parsed_value(protocol::parse_10208(m))};
    case 10209: return NestedShape{parsed_value(protocol::parse_channel_mode(m))};
    case 10210: return NestedShape{parsed_value(protocol::parse_channel_invite(m))};
    case 10211: case 10212:
      return NestedShape{parsed_value(protocol::parse_whitespace_pair_message(m))};
    case 10200: return NestedShape{parsed_value(protocol::parse_10200(m))};
    case 10203: return NestedShape{std::nullopt};
    case 10100: case 10101: case 10110: case 10111:
      return NestedShape{parsed_value(protocol::parse_server_control(m))};
    case 10112: return NestedShape{std::nullopt};
    case 10115: return NestedShape{std::nullopt};
    case 10121: return NestedShape{parsed_value(protocol::parse_10121(m))};
    case 622: case 623: return NestedShape{parsed_value(protocol::parse_muzzle(m))};
    case 611: return NestedShape{parsed_value(protocol::parse_611(m))};
    case 652: return NestedShape{std::nullopt};
    // The session engine makes one restart command of both, without payload.
    case 800: case 8104: return NestedShape{std::nullopt, false};
    case 810: return NestedShape{parsed_value(protocol::parse_810(m))};
    case 821: return NestedShape{parsed_value(protocol::parse_821(m))};
    case 822: return NestedShape{parsed_value(protocol::parse_822(m))};
    case 8105: case 8106: case 8107:
      return NestedShape{parsed_value(protocol::parse_8105_8107(m))};
    // NickServ's verbs: the ghost command tells its outcomes apart itself.
    case 8120: return NestedShape{ParsedMessage(protocol::parse_8120(m))};
    case 701: return NestedShape{parsed_value(protocol::parse_701(m))};
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<SessionCommand> build_nested_command(std::uint16_t message_type, const protocol::SharedBytes& payload,
                                                   const SessionCommand& origin, session_command::ServiceName service,
                                                   std::uint64_t now_unix) {
  protocol::Message message{message_type, payload};
  auto shape = shape_of(message);
  if (!shape) return std::nullopt;
  SessionCommand command;
  command.kind = Kind::ClientMessage;
  command.session = origin.session;
  command.encoding = origin.encoding;
  command.peer = origin.peer;
  command.reply_route = session_command::ReplyRoute{service};
  command.message = shape->keeps_payload ? std::move(message) : protocol::Message{message_type, {}};
  command.parsed = std::move(shape->parsed);
  if (message_type == 10112) command.request_time = now_unix;
  return command;
}

}  // namespace brellix::features
