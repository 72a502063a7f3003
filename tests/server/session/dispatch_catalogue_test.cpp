#include "session/dispatch_catalogue.h"

#include <gtest/gtest.h>

namespace brellix::session {
namespace {

using K = session_command::SessionCommandKind;
using F = Forwarding;
using M = MalformedRule;

// The whole catalogue: every forwarded type with its kind, its malformed
// rule, its send form and its drain, and types the online dispatch does not
// forward through the catalogue.
TEST(DispatchCatalogue, EveryForwardedType) {
  struct Row {
    std::uint16_t type;
    K kind;
    M malformed;
    K malformed_kind;
    F forwarding;
    bool drain;
  };
  const Row rows[] = {
      {621, K::MotdRequest, M::Unparsed, K::MotdRequest, F::Unwatched, false},
      {10121, K::WhoWasQuery, M::OtherKind, K::WhoisArgumentsInvalid, F::Unwatched, false},
      {603, K::Whois, M::OtherKind, K::WhoisArgumentsInvalid, F::Watched, false},
      {640, K::DirectBrowseRequest, M::OtherKind, K::DirectBrowseArgumentsInvalid, F::Watched, false},
      {641, K::DirectBrowseRequest, M::OtherKind, K::DirectBrowseArgumentsInvalid, F::Watched, false},
      {619, K::QueueLimitReport, M::OtherKind, K::QueueLimitArgumentsInvalid, F::Watched, false},
      {203, K::TransferRequest, M::OtherKind, K::TransferArgumentsInvalid, F::Watched, false},
      {500, K::TransferRequest, M::OtherKind, K::TransferArgumentsInvalid, F::Watched, false},
      {608, K::TransferRequest, M::OtherKind, K::TransferArgumentsInvalid, F::Watched, false},
      {609, K::TransferRequest, M::OtherKind, K::TransferArgumentsInvalid, F::Watched, false},
      {218, K::TransferCountUpdate, M::Unparsed, K::TransferCountUpdate, F::Watched, false},
      {8113, K::TransferCountUpdate, M::Unparsed, K::TransferCountUpdate, F::Watched, false},
      {100, K::ShareMessage, M::Unparsed, K::ShareMessage, F::ShareWait, false},
      {200, K::ShareMessage, M::Unparsed, K::ShareMessage, F::ShareWait, false},
      {211, K::ShareMessage, M::Unparsed, K::ShareMessage, F::ShareWait, false},
      {10300, K::ShareMessage, M::Unparsed, K::ShareMessage, F::ShareWait, false},
      {617, K::ChannelList, M::Unparsed, K::ChannelList, F::ChannelList, false},
      {823, K::ChannelLevelCommand, M::SameKind, K::ChannelLevelCommand, F::Watched, true},
      {410, K::ChannelTopicCommand, M::SameKind, K::ChannelTopicCommand, F::Topic, false},
      {826, K::ChannelLimitCommand, M::SameKind, K::ChannelLimitCommand, F::Watched, true},
      {829, K::ChannelKick, M::SameKind, K::ChannelKick, F::Watched, true},
      {10210, K::ChannelInvite, M::SameKind, K::ChannelInvite, F::Watched, true},
      {432, K::DropPendingInvitation, M::Unparsed, K::DropPendingInvitation, F::Watched, true},
      {400, K::ChannelJoin, M::Unparsed, K::ChannelJoin, F::Membership, false},
      {401, K::ChannelLeave, M::Unparsed, K::ChannelLeave, F::Membership, false},
      {652, K::Cloak, M::Unparsed, K::Cloak, F::Watched, false},
      {10203, K::UserMode, M::Unparsed, K::UserMode, F::Watched, false},
      {303, K::HotlistAdd, M::OtherKind, K::InvalidArgumentsReply, F::Watched, false},
      {701, K::ChangePassword, M::OtherKind, K::InvalidArgumentsReply, F::Watched, false},
      {753, K::AlterPassword, M::SameKind, K::AlterPassword, F::Unwatched, false},
      {606, K::SetUserLevel, M::SameKind, K::SetUserLevel, F::Watched, false},
      {610, K::KillUser, M::SameKind, K::KillUser, F::Watched, false},
      {8108, K::Muzzle, M::SameKind, K::Muzzle, F::Unwatched, false},
      {611, K::NukeUser, M::SameKind, K::NukeUser, F::Watched, false},
      {8120, K::Ghost, M::SameKind, K::Ghost, F::Watched, false},
      {8124, K::UnregisterUser, M::SameKind, K::UnregisterUser, F::Watched, false},
      {8125, K::ResetLinkPasswords, M::SameKind, K::ResetLinkPasswords, F::Unwatched, false},
      {10200, K::RegisterUser, M::SameKind, K::RegisterUser, F::Watched, false},
      {10111, K::ServerLinkCommand, M::SameKind, K::ServerLinkCommand, F::Watched, false},
      {821, K::RedirectUser, M::SameKind, K::RedirectUser, F::Watched, false},
      {822, K::CycleUser, M::SameKind, K::CycleUser, F::Watched, false},
      {8117, K::BanList, M::Unparsed, K::BanList, F::Unwatched, false},
      {625, K::TargetSpeedOrPortChange, M::SameKind, K::TargetSpeedOrPortChange, F::Watched, false},
      {700, K::OwnSpeedChange, M::OtherKind, K::InvalidSpeed, F::Watched, false},
      {703, K::OwnDataPortChange, M::OtherKind, K::InvalidArgumentsReply, F::Watched, false},
      {214, K::ServerStats, M::Unparsed, K::ServerStats, F::Watched, false},
      {801, K::ServerVersionQuery, M::Unparsed, K::ServerVersionQuery, F::Watched, false},
      {10112, K::ServerLinksListing, M::Unparsed, K::ServerLinksListing, F::Watched, false},
      {10115, K::UsageStats, M::Unparsed, K::UsageStats, F::Watched, false},
      {10118, K::ClientSoftwareStats, M::Unparsed, K::ClientSoftwareStats, F::Watched, false},
      {10120, K::PingAllServers, M::SameKind, K::PingAllServers, F::Watched, false},
      {750, K::ServerPing, M::SameKind, K::ServerPing, F::Watched, false},
      {8115, K::FriendCommand, M::SameKind, K::FriendCommand, F::Unwatched, false},
      {831, K::GlobalUserList, M::SameKind, K::GlobalUserList, F::Watched, false},
      {830, K::ChannelMemberNames, M::SameKind, K::ChannelMemberNames, F::Watched, false},
      {827, K::FullChannelList, M::Unparsed, K::FullChannelList, F::Watched, false},
      {8109, K::ConsoleNameListing, M::SameKind, K::ConsoleNameListing, F::Watched, false},
      {810, K::ServerVariable, M::SameKind, K::ServerVariable, F::Watched, false},
      {8126, K::RelayUserText, M::SameKind, K::RelayUserText, F::Watched, false},
      {8127, K::RelayBroadcastText, M::SameKind, K::RelayBroadcastText, F::Watched, false},
      {8128, K::ForcedHostReboot, M::SameKind, K::ForcedHostReboot, F::Watched, false},
      {8104, K::RestartServer, M::Unparsed, K::RestartServer, F::Watched, false},
      {8106, K::FilenameBlocklistCommand, M::SameKind, K::FilenameBlocklistCommand, F::Unwatched, false},
      {8122, K::ServerAllowedList, M::SameKind, K::ServerAllowedList, F::Watched, false},
      {8123, K::ClientBlocklistListing, M::SameKind, K::ClientBlocklistListing, F::Watched, false},
      {8119, K::ServerAliasListing, M::Unparsed, K::ServerAliasListing, F::Watched, false},
      {600, K::UserSpeedQuery, M::Unparsed, K::UserSpeedQuery, F::Watched, false},
      {10119, K::WhichServer, M::Unparsed, K::WhichServer, F::Watched, false},
      {205, K::PrivateMessage, M::OtherKind, K::InvalidArgumentsReply, F::Watched, true},
      {627, K::ClientWallop, M::Unparsed, K::ClientWallop, F::Watched, true},
      {628, K::ClientAnnouncement, M::Unparsed, K::ClientAnnouncement, F::Watched, true},
      {8121, K::AnonymousPrivateMessage, M::Unparsed, K::AnonymousPrivateMessage, F::Watched, true},
      {326, K::IgnoreListCommand, M::OtherKind, K::InvalidArgumentsReply, F::Stream, false},
      {752, K::UserPing, M::OtherKind, K::InvalidArgumentsReply, F::Watched, true},
      {626, K::DataPortErrorReport, M::OtherKind, K::InvalidArgumentsReply, F::Watched, true},
      {8114, K::ChannelCreateCommand, M::Unparsed, K::ChannelCreateCommand, F::Watched, true},
      {820, K::ChannelClearCommand, M::SameKind, K::ChannelClearCommand, F::Watched, true},
      {10207, K::ChannelDropCommand, M::SameKind, K::ChannelDropCommand, F::Watched, true},
      {10212, K::ChannelVoiceChange, M::SameKind, K::ChannelVoiceChange, F::Watched, true},
      {10209, K::ChannelModeCommand, M::SameKind, K::ChannelModeCommand, F::Watched, true},
      {8111, K::ChannelBanCommand, M::SameKind, K::ChannelBanCommand, F::Watched, true},
      {10205, K::ChannelOperatorChange, M::SameKind, K::ChannelOperatorChange, F::Watched, true},
      {10208, K::ChannelOpsText, M::SameKind, K::ChannelOpsText, F::Watched, true},
      {403, K::ChannelPublicMessage, M::Drop, K::ChannelPublicMessage, F::ChannelQuery, true},
      {824, K::ChannelEmote, M::SameKind, K::ChannelEmote, F::Watched, true},
      {8118, K::ChannelOpsTextChecked, M::SameKind, K::ChannelOpsTextChecked, F::Watched, true},
      {10504, K::MsgServCommand, M::Unparsed, K::MsgServCommand, F::Watched, false},
  };
  for (const auto& row : rows) {
    auto entry = catalogue_entry(row.type);
    ASSERT_TRUE(entry) << row.type;
    EXPECT_EQ(entry->kind, row.kind) << row.type;
    EXPECT_EQ(entry->malformed, row.malformed) << row.type;
    if (row.malformed == M::OtherKind) {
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

}  // namespace
}  // namespace brellix::session
