#include "session/dispatch_catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brellix::session {
namespace {

using K = session_command::SessionCommandKind;
using F = Forwarding;
using M = MalformedRule;

// How a row reads its payload: whole, or through its parser with the rule
// for a payload the parser refuses.
enum class Read : std::uint8_t { Whole, SameKind, OtherKind, Drop };

// The whole catalogue: every forwarded type with its kind, its malformed
// rule, its send form and its drain, and types the online dispatch does not
// forward through the catalogue.
TEST(DispatchCatalogue, EveryForwardedType) {
  struct Row {
    std::uint16_t type;
    K kind;
    Read read;
    K malformed_kind;
    F forwarding;
    bool drain;
  };
  const Row rows[] = {
      {621, K::MotdRequest, Read::Whole, K::MotdRequest, F::Unwatched, false},
      {10121, K::WhoWasQuery, Read::OtherKind, K::WhoisArgumentsInvalid, F::Unwatched, false},
      {603, K::Whois, Read::OtherKind, K::WhoisArgumentsInvalid, F::Watched, false},
      {640, K::DirectBrowseRequest, Read::OtherKind, K::DirectBrowseArgumentsInvalid, F::Watched, false},
      {641, K::DirectBrowseRequest, Read::OtherKind, K::DirectBrowseArgumentsInvalid, F::Watched, false},
      {619, K::QueueLimitReport, Read::OtherKind, K::QueueLimitArgumentsInvalid, F::Watched, false},
      {203, K::TransferRequest, Read::OtherKind, K::TransferArgumentsInvalid, F::Watched, false},
      {500, K::TransferRequest, Read::OtherKind, K::TransferArgumentsInvalid, F::Watched, false},
      {608, K::TransferRequest, Read::OtherKind, K::TransferArgumentsInvalid, F::Watched, false},
      {609, K::TransferRequest, Read::OtherKind, K::TransferArgumentsInvalid, F::Watched, false},
      {218, K::TransferCountUpdate, Read::Whole, K::TransferCountUpdate, F::Watched, false},
      {8113, K::TransferCountUpdate, Read::Whole, K::TransferCountUpdate, F::Watched, false},
      {100, K::ShareMessage, Read::Whole, K::ShareMessage, F::ShareWait, false},
      {200, K::ShareMessage, Read::Whole, K::ShareMessage, F::ShareWait, false},
      {211, K::ShareMessage, Read::Whole, K::ShareMessage, F::ShareWait, false},
      {10300, K::ShareMessage, Read::Whole, K::ShareMessage, F::ShareWait, false},
      {617, K::ChannelList, Read::Whole, K::ChannelList, F::ChannelList, false},
      {823, K::ChannelLevelCommand, Read::SameKind, K::ChannelLevelCommand, F::Watched, true},
      {410, K::ChannelTopicCommand, Read::SameKind, K::ChannelTopicCommand, F::Topic, false},
      {826, K::ChannelLimitCommand, Read::SameKind, K::ChannelLimitCommand, F::Watched, true},
      {829, K::ChannelKick, Read::SameKind, K::ChannelKick, F::Watched, true},
      {10210, K::ChannelInvite, Read::SameKind, K::ChannelInvite, F::Watched, true},
      {432, K::DropPendingInvitation, Read::Whole, K::DropPendingInvitation, F::Watched, true},
      {400, K::ChannelJoin, Read::Whole, K::ChannelJoin, F::Membership, false},
      {401, K::ChannelLeave, Read::Whole, K::ChannelLeave, F::Membership, false},
      {652, K::Cloak, Read::Whole, K::Cloak, F::Watched, false},
      {10203, K::UserMode, Read::Whole, K::UserMode, F::Watched, false},
      {303, K::HotlistAdd, Read::OtherKind, K::InvalidArgumentsReply, F::Watched, false},
      {701, K::ChangePassword, Read::OtherKind, K::InvalidArgumentsReply, F::Watched, false},
      {753, K::AlterPassword, Read::SameKind, K::AlterPassword, F::Unwatched, false},
      {606, K::SetUserLevel, Read::SameKind, K::SetUserLevel, F::Watched, false},
      {610, K::KillUser, Read::SameKind, K::KillUser, F::Watched, false},
      {8108, K::Muzzle, Read::SameKind, K::Muzzle, F::Unwatched, false},
      {611, K::NukeUser, Read::SameKind, K::NukeUser, F::Watched, false},
      {8120, K::Ghost, Read::SameKind, K::Ghost, F::Watched, false},
      {8124, K::UnregisterUser, Read::SameKind, K::UnregisterUser, F::Watched, false},
      {8125, K::ResetLinkPasswords, Read::SameKind, K::ResetLinkPasswords, F::Unwatched, false},
      {10200, K::RegisterUser, Read::SameKind, K::RegisterUser, F::Watched, false},
      {10111, K::ServerLinkCommand, Read::SameKind, K::ServerLinkCommand, F::Watched, false},
      {821, K::RedirectUser, Read::SameKind, K::RedirectUser, F::Watched, false},
      {822, K::CycleUser, Read::SameKind, K::CycleUser, F::Watched, false},
      {8117, K::BanList, Read::Whole, K::BanList, F::Unwatched, false},
      {625, K::TargetSpeedOrPortChange, Read::SameKind, K::TargetSpeedOrPortChange, F::Watched, false},
      {700, K::OwnSpeedChange, Read::OtherKind, K::InvalidSpeed, F::Watched, false},
      {703, K::OwnDataPortChange, Read::OtherKind, K::InvalidArgumentsReply, F::Watched, false},
      {214, K::ServerStats, Read::Whole, K::ServerStats, F::Watched, false},
      {801, K::ServerVersionQuery, Read::Whole, K::ServerVersionQuery, F::Watched, false},
      {10112, K::ServerLinksListing, Read::Whole, K::ServerLinksListing, F::Watched, false},
      {10115, K::UsageStats, Read::Whole, K::UsageStats, F::Watched, false},
      {10118, K::ClientSoftwareStats, Read::Whole, K::ClientSoftwareStats, F::Watched, false},
      {10120, K::PingAllServers, Read::SameKind, K::PingAllServers, F::Watched, false},
      {750, K::ServerPing, Read::SameKind, K::ServerPing, F::Watched, false},
      {8115, K::FriendCommand, Read::SameKind, K::FriendCommand, F::Unwatched, false},
      {831, K::GlobalUserList, Read::SameKind, K::GlobalUserList, F::Watched, false},
      {830, K::ChannelMemberNames, Read::SameKind, K::ChannelMemberNames, F::Watched, false},
      {827, K::FullChannelList, Read::Whole, K::FullChannelList, F::Watched, false},
      {8109, K::ConsoleNameListing, Read::SameKind, K::ConsoleNameListing, F::Watched, false},
      {810, K::ServerVariable, Read::SameKind, K::ServerVariable, F::Watched, false},
      {8126, K::RelayUserText, Read::SameKind, K::RelayUserText, F::Watched, false},
      {8127, K::RelayBroadcastText, Read::SameKind, K::RelayBroadcastText, F::Watched, false},
      {8128, K::ForcedHostReboot, Read::SameKind, K::ForcedHostReboot, F::Watched, false},
      {8104, K::RestartServer, Read::Whole, K::RestartServer, F::Watched, false},
      {8106, K::FilenameBlocklistCommand, Read::SameKind, K::FilenameBlocklistCommand, F::Unwatched, false},
      {8122, K::ServerAllowedList, Read::SameKind, K::ServerAllowedList, F::Watched, false},
      {8123, K::ClientBlocklistListing, Read::SameKind, K::ClientBlocklistListing, F::Watched, false},
      {8119, K::ServerAliasListing, Read::Whole, K::ServerAliasListing, F::Watched, false},
      {600, K::UserSpeedQuery, Read::Whole, K::UserSpeedQuery, F::Watched, false},
      {10119, K::WhichServer, Read::Whole, K::WhichServer, F::Watched, false},
      {205, K::PrivateMessage, Read::OtherKind, K::InvalidArgumentsReply, F::Watched, true},
      {627, K::ClientWallop, Read::Whole, K::ClientWallop, F::Watched, true},
      {628, K::ClientAnnouncement, Read::Whole, K::ClientAnnouncement, F::Watched, true},
      {8121, K::AnonymousPrivateMessage, Read::Whole, K::AnonymousPrivateMessage, F::Watched, true},
      {326, K::IgnoreListCommand, Read::OtherKind, K::InvalidArgumentsReply, F::Stream, false},
      {752, K::UserPing, Read::OtherKind, K::InvalidArgumentsReply, F::Watched, true},
      {626, K::DataPortErrorReport, Read::OtherKind, K::InvalidArgumentsReply, F::Watched, true},
      {8114, K::ChannelCreateCommand, Read::Whole, K::ChannelCreateCommand, F::Watched, true},
      {820, K::ChannelClearCommand, Read::SameKind, K::ChannelClearCommand, F::Watched, true},
      {10207, K::ChannelDropCommand, Read::SameKind, K::ChannelDropCommand, F::Watched, true},
      {10212, K::ChannelVoiceChange, Read::SameKind, K::ChannelVoiceChange, F::Watched, true},
      {10209, K::ChannelModeCommand, Read::SameKind, K::ChannelModeCommand, F::Watched, true},
      {8111, K::ChannelBanCommand, Read::SameKind, K::ChannelBanCommand, F::Watched, true},
      {10205, K::ChannelOperatorChange, Read::SameKind, K::ChannelOperatorChange, F::Watched, true},
      {10208, K::ChannelOpsText, Read::SameKind, K::ChannelOpsText, F::Watched, true},
      {403, K::ChannelPublicMessage, Read::Drop, K::ChannelPublicMessage, F::ChannelQuery, true},
      {824, K::ChannelEmote, Read::SameKind, K::ChannelEmote, F::Watched, true},
      {8118, K::ChannelOpsTextChecked, Read::SameKind, K::ChannelOpsTextChecked, F::Watched, true},
      {10504, K::MsgServCommand, Read::Whole, K::MsgServCommand, F::Watched, false},
  };
  for (const auto& row : rows) {
    auto entry = catalogue_entry(row.type);
    ASSERT_TRUE(entry) << row.type;
    EXPECT_EQ(entry->kind, row.kind) << row.type;
    EXPECT_EQ(entry->parse == nullptr, row.read == Read::Whole) << row.type;
    if (row.read != Read::Whole) {
      const M rule = row.read == Read::Drop ? M::Drop : row.read == Read::OtherKind ? M::OtherKind : M::SameKind;
      EXPECT_EQ(entry->malformed, rule) << row.type;
    }
    if (row.read == Read::OtherKind) {
      EXPECT_EQ(entry->malformed_kind, row.malformed_kind) << row.type;
    }
    EXPECT_EQ(entry->forwarding, row.forwarding) << row.type;
    EXPECT_EQ(entry->drain, row.drain) << row.type;
  }
  // Answered, dropped, handled by the login phase, or unknown.
  for (std::uint16_t type : {2, 4, 6, 7, 11, 215, 642, 702, 9200, 9230, 9274, 8003, 10123, 9999}) {
    EXPECT_FALSE(catalogue_entry(type)) << type;
  }
}

// Each row reads its message with its own type's parser, as the console's
// commands do: the value the arm expects, or nothing for a payload the
// parser refuses, a type taken whole, or a type not catalogued.
TEST(DispatchCatalogue, EachTypeIsReadByItsOwnParser) {
  using protocol::SharedBytes;
  auto parse = [](std::uint16_t type, std::string payload, protocol::Encoding encoding = protocol::Encoding::Cp932) {
    return parse_catalogued_message(protocol::Message{type, SharedBytes::copy_of(payload)}, encoding);
  };
  auto message = parse(205, "bob hello there");
  ASSERT_TRUE(message);
  const auto& pm = std::get<protocol::PrivateMessage>(*message);
  EXPECT_EQ(pm.target.view(), "bob");
  EXPECT_EQ(pm.text.view(), "hello there");
  EXPECT_FALSE(parse(205, ""));

  auto speech = parse(402, "#chat hi");
  ASSERT_TRUE(speech);
  EXPECT_TRUE(std::holds_alternative<protocol::PublicMessage>(*speech));
  auto speed = parse(700, "3");
  ASSERT_TRUE(speed);
  EXPECT_EQ(std::get<std::uint32_t>(*speed), 3u);
  EXPECT_FALSE(parse(700, "fast"));
  // The ghost command's parser always answers; it tells its outcomes apart.
  auto ghost = parse(8120, "");
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(std::holds_alternative<protocol::Parsed8120>(*ghost));
  auto users = parse(831, "a*", protocol::Encoding::Utf8);
  ASSERT_TRUE(users);
  EXPECT_EQ(std::get<protocol::GlobalUserListQuery>(*users).name_pattern, "a*");

  EXPECT_FALSE(parse(621, ""));       // taken whole
  EXPECT_FALSE(parse(200, "FILENAME CONTAINS \"x\""));  // a search: taken whole
  EXPECT_FALSE(parse(9999, "bob hi"));  // not catalogued
}

// What each malformed rule makes of a payload its parser refuses, beside
// the well-formed and whole forms.
TEST(DispatchCatalogue, ReadingFollowsTheRowsRule) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    protocol::Encoding encoding;
    std::optional<Unread> unread;
    K kind;
    bool parsed;
  };
  const Case cases[] = {
      {205, "bob hi", protocol::Encoding::Cp932, std::nullopt, K::PrivateMessage, true},
      {205, "", protocol::Encoding::Cp932, std::nullopt, K::InvalidArgumentsReply, false},    // OtherKind
      {823, "", protocol::Encoding::Cp932, std::nullopt, K::ChannelLevelCommand, false},      // SameKind
      {402, "", protocol::Encoding::Cp932, Unread::Dropped, K::ChannelPublicMessage, false},  // Drop
      {831, "\xff\xfe", protocol::Encoding::Utf8, Unread::UnknownType, K::GlobalUserList, false},
      {600, "", protocol::Encoding::Cp932, std::nullopt, K::InvalidArgumentsReply, false},
      {600, "bob", protocol::Encoding::Cp932, std::nullopt, K::UserSpeedQuery, false},
      {621, "anything", protocol::Encoding::Cp932, std::nullopt, K::MotdRequest, false},      // whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const CatalogueEntry* entry = catalogue_entry(c.type);
    ASSERT_TRUE(entry);
    auto read = read_catalogued(*entry, protocol::Message{c.type, protocol::SharedBytes::copy_of(c.payload)},
                                c.encoding);
    if (c.unread) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.unread);
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->parsed.has_value(), c.parsed);
  }
}

}  // namespace
}  // namespace brellix::session
