#include "session/dispatch_catalogue.h"

#include <array>
#include <cstddef>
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

namespace p = protocol;
using K = session_command::SessionCommandKind;
using F = Forwarding;
using M = MalformedRule;
using session_command::ParsedMessage;

// A parser of the protocol library as a catalogue parser. OtherType never
// happens here: each row names its type's own parser.
template <auto Parse>
std::optional<ParsedMessage> by(const protocol::Message& message, protocol::Encoding /*encoding*/) {
  auto outcome = Parse(message);
  if (!outcome.is_parsed()) return std::nullopt;
  return ParsedMessage(std::move(outcome).value());
}

// The global user list query decodes its text in the sender's encoding.
std::optional<ParsedMessage> parse_user_list_query(const protocol::Message& message, protocol::Encoding encoding) {
  auto outcome = protocol::parse_global_user_list(message, encoding);
  if (!outcome.is_parsed()) return std::nullopt;
  return ParsedMessage(std::move(outcome).value());
}

// The ghost command tells its three outcomes apart itself.
std::optional<ParsedMessage> parse_ghost(const protocol::Message& message, protocol::Encoding /*encoding*/) {
  return ParsedMessage(protocol::parse_8120(message));
}

std::optional<ParsedMessage> parse_name_listing(const protocol::Message& message, protocol::Encoding /*encoding*/) {
  auto value = protocol::parse_8109(message);
  if (!value) return std::nullopt;
  return ParsedMessage(std::move(*value));
}

struct Row {
  std::uint16_t type;
  CatalogueEntry entry;
};

constexpr CatalogueEntry same(MessageParser parse, F forwarding, bool drain = false) {
  return {parse, M::Unparsed, forwarding, drain};
}
constexpr CatalogueEntry refused(MessageParser parse, F forwarding, bool drain = false) {
  return {parse, M::Refusal, forwarding, drain};
}
constexpr CatalogueEntry dropped(MessageParser parse, F forwarding, bool drain = false) {
  return {parse, M::Drop, forwarding, drain};
}
constexpr CatalogueEntry whole(F forwarding, bool drain = false) {
  return {nullptr, M::Unparsed, forwarding, drain};
}

constexpr Row kRows[] = {
    {621, whole(F::Unwatched)},
    {10121, refused(by<p::parse_10121>, F::Unwatched)},
    {603, refused(by<p::parse_603>, F::Watched)},
    {640, refused(by<p::parse_direct_browse>, F::Watched)},
    {641, refused(by<p::parse_direct_browse>, F::Watched)},
    {619, refused(by<p::parse_queue_limit>, F::Watched)},
    {203, refused(by<p::parse_transfer_request>, F::Watched)},
    {500, refused(by<p::parse_transfer_request>, F::Watched)},
    {608, refused(by<p::parse_transfer_request>, F::Watched)},
    {609, refused(by<p::parse_transfer_request>, F::Watched)},
    {218, whole(F::TransferCounts)},
    {219, whole(F::TransferCounts)},
    {220, whole(F::TransferCounts)},
    {221, whole(F::TransferCounts)},
    {8112, whole(F::TransferCounts)},
    {8113, whole(F::TransferCounts)},
    {100, whole(F::ShareWait)},
    {102, whole(F::ShareWait)},
    {110, whole(F::ShareWait)},
    {200, whole(F::ShareWait)},
    {211, whole(F::ShareWait)},
    {870, whole(F::ShareWait)},
    {10300, whole(F::ShareWait)},
    {617, whole(F::ChannelList)},
    {823, same(by<p::parse_channel_level>, F::Watched, true)},
    {410, same(by<p::parse_channel_topic>, F::Topic)},
    {826, same(by<p::parse_channel_limit>, F::Watched, true)},
    {829, same(by<p::parse_channel_kick>, F::Watched, true)},
    {430, same(by<p::parse_channel_invite>, F::Watched, true)},
    {10210, same(by<p::parse_channel_invite>, F::Watched, true)},
    {432, whole(F::Watched, true)},
    {400, whole(F::Membership)},
    {401, whole(F::Membership)},
    {652, whole(F::Watched)},
    {10203, whole(F::Watched)},
    {207, refused(by<p::parse_hotlist_request>, F::Watched)},
    {208, refused(by<p::parse_hotlist_request>, F::Watched)},
    {303, refused(by<p::parse_hotlist_request>, F::Watched)},
    {701, refused(by<p::parse_701>, F::Watched)},
    {753, same(by<p::parse_753>, F::Unwatched)},
    {606, same(by<p::parse_606>, F::Watched)},
    {610, same(by<p::parse_610>, F::Watched)},
    {622, same(by<p::parse_muzzle>, F::Unwatched)},
    {623, same(by<p::parse_muzzle>, F::Unwatched)},
    {8108, same(by<p::parse_muzzle>, F::Unwatched)},
    {611, same(by<p::parse_611>, F::Watched)},
    {8120, same(&parse_ghost, F::Watched)},
    {8124, same(by<p::parse_8124>, F::Watched)},
    {8125, same(by<p::parse_set_server_passwords>, F::Unwatched)},
    {10200, same(by<p::parse_10200>, F::Watched)},
    {10100, same(by<p::parse_server_control>, F::Watched)},
    {10101, same(by<p::parse_server_control>, F::Watched)},
    {10110, same(by<p::parse_server_control>, F::Watched)},
    {10111, same(by<p::parse_server_control>, F::Watched)},
    {821, same(by<p::parse_821>, F::Watched)},
    {822, same(by<p::parse_822>, F::Watched)},
    {612, whole(F::Unwatched)},
    {614, whole(F::Unwatched)},
    {615, whole(F::Unwatched)},
    {8116, whole(F::Unwatched)},
    {8117, whole(F::Unwatched)},
    {613, same(by<p::parse_port_or_speed_change>, F::Watched)},
    {625, same(by<p::parse_port_or_speed_change>, F::Watched)},
    {700, refused(by<p::parse_700>, F::Watched)},
    {703, refused(by<p::parse_703>, F::Watched)},
    {214, whole(F::Watched)},
    {801, whole(F::Watched)},
    {10112, whole(F::Watched)},
    {10115, whole(F::Watched)},
    {10118, whole(F::Watched)},
    {10120, same(by<p::parse_10120>, F::Watched)},
    {750, same(by<p::parse_server_ping>, F::Watched)},
    {8115, same(by<p::parse_friends_command>, F::Unwatched)},
    {831, same(&parse_user_list_query, F::Watched)},
    {830, same(by<p::parse_830>, F::Watched)},
    {827, whole(F::Watched)},
    {8109, same(&parse_name_listing, F::Watched)},
    {810, same(by<p::parse_810>, F::Watched)},
    {8126, same(by<p::parse_8126>, F::Watched)},
    {8127, same(by<p::parse_8127>, F::Watched)},
    {8128, same(by<p::parse_8128>, F::Watched)},
    {800, whole(F::Watched)},
    {8104, whole(F::Watched)},
    {8105, same(by<p::parse_8105_8107>, F::Unwatched)},
    {8106, same(by<p::parse_8105_8107>, F::Unwatched)},
    {8107, same(by<p::parse_8105_8107>, F::Unwatched)},
    {8122, same(by<p::parse_8122>, F::Watched)},
    {8123, same(by<p::parse_8123>, F::Watched)},
    {8119, whole(F::Watched)},
    {600, whole(F::Watched)},
    {10119, whole(F::Watched)},
    {205, refused(by<p::parse_private_message>, F::Watched, true)},
    {627, whole(F::Watched, true)},
    {628, whole(F::Watched, true)},
    {8121, whole(F::Watched, true)},
    {320, refused(by<p::parse_ignore_command>, F::Stream)},
    {322, refused(by<p::parse_ignore_command>, F::Stream)},
    {323, refused(by<p::parse_ignore_command>, F::Stream)},
    {326, refused(by<p::parse_ignore_command>, F::Stream)},
    {751, refused(by<p::parse_751_752>, F::Watched, true)},
    {752, refused(by<p::parse_751_752>, F::Watched, true)},
    {626, refused(by<p::parse_626>, F::Watched, true)},
    {8114, whole(F::Watched, true)},
    {820, same(by<p::parse_820>, F::Watched, true)},
    {10207, same(by<p::parse_10207>, F::Watched, true)},
    {10211, same(by<p::parse_whitespace_pair_message>, F::Watched, true)},
    {10212, same(by<p::parse_whitespace_pair_message>, F::Watched, true)},
    {10209, same(by<p::parse_channel_mode>, F::Watched, true)},
    {420, same(by<p::parse_channel_ban_command>, F::Watched, true)},
    {422, same(by<p::parse_channel_ban_command>, F::Watched, true)},
    {423, same(by<p::parse_channel_ban_command>, F::Watched, true)},
    {424, same(by<p::parse_channel_ban_command>, F::Watched, true)},
    {8111, same(by<p::parse_channel_ban_command>, F::Watched, true)},
    {10204, same(by<p::parse_channel_op_change>, F::Watched, true)},
    {10205, same(by<p::parse_channel_op_change>, F::Watched, true)},
    {10208, same(by<p::parse_10208>, F::Watched, true)},
    {402, dropped(by<p::parse_public_message>, F::ChannelQuery, true)},
    {403, dropped(by<p::parse_public_message>, F::ChannelQuery, true)},
    {824, same(by<p::parse_824>, F::Watched, true)},
    {8118, same(by<p::parse_8118>, F::Watched, true)},
    {10500, whole(F::Watched)},
    {10501, whole(F::Watched)},
    {10502, whole(F::Watched)},
    {10503, whole(F::Watched)},
    {10504, whole(F::Watched)},
};

constexpr std::uint16_t highest_type() {
  std::uint16_t highest = 0;
  for (const auto& row : kRows) highest = row.type > highest ? row.type : highest;
  return highest;
}
constexpr std::size_t kIndexSize = std::size_t{highest_type()} + 1;
static_assert(std::size(kRows) < 255, "a row number must fit the index's byte");

// By message type: the row's number plus one, 0 for a type not catalogued.
// Built at compile time; 0 where two rows name one type, which the check
// below turns into a build failure.
constexpr std::array<std::uint8_t, kIndexSize> make_index() {
  std::array<std::uint8_t, kIndexSize> index{};
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    auto& slot = index[kRows[i].type];
    slot = slot == 0 ? static_cast<std::uint8_t>(i + 1) : 0;
  }
  return index;
}
constexpr auto kIndex = make_index();

constexpr bool every_row_indexed() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kIndex[kRows[i].type] != i + 1) return false;
  }
  return true;
}
static_assert(every_row_indexed(), "a message type stands in the catalogue at most once");

}  // namespace

const CatalogueEntry* catalogue_entry(std::uint16_t message_type) {
  if (message_type >= kIndexSize) return nullptr;
  const std::uint8_t row = kIndex[message_type];
  return row == 0 ? nullptr : &kRows[row - 1].entry;
}

std::expected<CataloguedRead, Unread> read_catalogued(const CatalogueEntry& entry, const protocol::Message& message,
                                                      protocol::Encoding encoding) {
  CataloguedRead read{K::ClientMessage, std::nullopt};
  if (!entry.parse) {
    // 600 asks for a user's speed; an empty payload names nobody.
    if (message.message_type == 600 && message.payload.empty()) read.kind = K::RefusedPayload;
    return read;
  }
  read.parsed = entry.parse(message, encoding);
  if (read.parsed) return read;
  switch (entry.malformed) {
    case M::Drop: return std::unexpected(Unread::Dropped);
    case M::Refusal: read.kind = K::RefusedPayload; break;
    case M::Unparsed: break;
  }
  if (message.message_type == 831) return std::unexpected(Unread::UnknownType);
  return read;
}

std::optional<ParsedMessage> parse_catalogued_message(const protocol::Message& message, protocol::Encoding encoding) {
  const CatalogueEntry* entry = catalogue_entry(message.message_type);
  if (!entry || !entry->parse) return std::nullopt;
  return entry->parse(message, encoding);
}

}  // namespace brellix::session
