#include "session/message_parse.h"

#include <utility>

#include "protocol/browse_relay.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/fields.h"
#include "protocol/global_user_list.h"
#include "protocol/hotlist_notices.h"
#include "protocol/link_payloads.h"
#include "protocol/moderation_commands.h"
#include "protocol/private_messages.h"
#include "protocol/server_control.h"
#include "protocol/text_payload.h"
#include "protocol/transfer.h"
#include "protocol/user_info.h"

namespace brellix::session {

namespace {

// OtherType never happens here: the catalogue names the parsers' own types.
template <typename T>
CataloguedParse from(protocol::ParseOutcome<T> outcome) {
  CataloguedParse parsed;
  if (outcome.status() == protocol::ParseStatus::Parsed) {
    parsed.value.emplace(std::move(outcome).value());
  } else {
    parsed.malformed = true;
  }
  return parsed;
}

}  // namespace

CataloguedParse parse_catalogued_message(const protocol::Message& m, bool raw) {
  switch (m.message_type) {
    case 10121: return from(protocol::parse_10121(m));
    case 603: return from(protocol::parse_603(m));
    case 640: case 641: return from(protocol::parse_direct_browse(m));
    case 619: return from(protocol::parse_queue_limit(m));
    case 203: case 500: case 608: case 609: return from(protocol::parse_transfer_request(m));
    case 823: return from(protocol::parse_channel_level(m));
    case 410: return from(protocol::parse_channel_topic(m));
    case 826: return from(protocol::parse_channel_limit(m));
    case 829: return from(protocol::parse_channel_kick(m));
    case 430: case 10210: return from(protocol::parse_channel_invite(m));
    case 207: case 208: case 303: return from(protocol::parse_hotlist_request(m));
    case 701: return from(protocol::parse_701(m));
    case 753: return from(protocol::parse_753(m));
    case 606: return from(protocol::parse_606(m));
    case 610: return from(protocol::parse_610(m));
    case 622: case 623: case 8108: return from(protocol::parse_muzzle(m));
    case 611: return from(protocol::parse_611(m));
    case 8120: {
      // The ghost command tells its three outcomes apart itself.
      CataloguedParse parsed;
      parsed.value.emplace(protocol::parse_8120(m));
      return parsed;
    }
    case 8124: return from(protocol::parse_8124(m));
    case 8125: return from(protocol::parse_set_server_passwords(m));
    case 10200: return from(protocol::parse_10200(m));
    case 10100: case 10101: case 10110: case 10111: return from(protocol::parse_server_control(m));
    case 821: return from(protocol::parse_821(m));
    case 822: return from(protocol::parse_822(m));
    case 613: case 625: return from(protocol::parse_port_or_speed_change(m));
    case 700: return from(protocol::parse_700(m));
    case 703: return from(protocol::parse_703(m));
    case 10120: return from(protocol::parse_10120(m));
    case 750: return from(protocol::parse_server_ping(m));
    case 8115: return from(protocol::parse_friends_command(m));
    case 831: return from(protocol::parse_global_user_list(m, raw));
    case 830: return from(protocol::parse_830(m));
    case 8109: {
      CataloguedParse parsed;
      if (auto value = protocol::parse_8109(m)) parsed.value.emplace(std::move(*value));
      return parsed;
    }
    case 810: return from(protocol::parse_810(m));
    case 8126: return from(protocol::parse_8126(m));
    case 8127: return from(protocol::parse_8127(m));
    case 8128: return from(protocol::parse_8128(m));
    case 8105: case 8106: case 8107: return from(protocol::parse_8105_8107(m));
    case 8122: return from(protocol::parse_8122(m));
    case 8123: return from(protocol::parse_8123(m));
    case 205: return from(protocol::parse_private_message(m));
    case 320: case 322: case 323: case 326: return from(protocol::parse_ignore_command(m));
    case 751: case 752: return from(protocol::parse_751_752(m));
    case 626: return from(protocol::parse_626(m));
    case 820: return from(protocol::parse_820(m));
    case 10207: return from(protocol::parse_10207(m));
    case 10211: case 10212: return from(protocol::parse_whitespace_pair_message(m));
    case 10209: return from(protocol::parse_channel_mode(m));
    case 420: case 422: case 423: case 424: case 8111: return from(protocol::parse_channel_ban_command(m));
    case 10204: case 10205: return from(protocol::parse_channel_op_change(m));
    case 10208: return from(protocol::parse_10208(m));
    case 402: case 403: return from(protocol::parse_public_message(m));
    case 824: return from(protocol::parse_824(m));
    case 8118: return from(protocol::parse_8118(m));
    default: return {};
  }
}

}  // namespace brellix::session
