#include "session/dispatch_catalogue.h"

namespace brellix::session {

namespace {

using K = session_command::SessionCommandKind;
using F = Forwarding;
using M = MalformedRule;

struct Row {
  std::uint16_t type;
  CatalogueEntry entry;
};

constexpr CatalogueEntry same(K kind, F forwarding, bool drain = false) {
  return {kind, M::SameKind, kind, forwarding, drain};
}
constexpr CatalogueEntry other(K kind, K malformed, F forwarding, bool drain = false) {
  return {kind, M::OtherKind, malformed, forwarding, drain};
}
constexpr CatalogueEntry whole(K kind, F forwarding, bool drain = false) {
  return {kind, M::Unparsed, kind, forwarding, drain};
}

constexpr Row kRows[] = {
    {621, whole(K::MotdRequest, F::Unwatched)},
    {10121, other(K::WhoWasQuery, K::WhoisArgumentsInvalid, F::Unwatched)},
    {603, other(K::Whois, K::WhoisArgumentsInvalid, F::Watched)},
    {640, other(K::DirectBrowseRequest, K::DirectBrowseArgumentsInvalid, F::Watched)},
    {641, other(K::DirectBrowseRequest, K::DirectBrowseArgumentsInvalid, F::Watched)},
    {619, other(K::QueueLimitReport, K::QueueLimitArgumentsInvalid, F::Watched)},
    {203, other(K::TransferRequest, K::TransferArgumentsInvalid, F::Watched)},
    {500, other(K::TransferRequest, K::TransferArgumentsInvalid, F::Watched)},
    {608, other(K::TransferRequest, K::TransferArgumentsInvalid, F::Watched)},
    {609, other(K::TransferRequest, K::TransferArgumentsInvalid, F::Watched)},
    {218, whole(K::TransferCountUpdate, F::Watched)},
    {219, whole(K::TransferCountUpdate, F::Watched)},
    {220, whole(K::TransferCountUpdate, F::Watched)},
    {221, whole(K::TransferCountUpdate, F::Watched)},
    {8112, whole(K::TransferCountUpdate, F::Watched)},
    {8113, whole(K::TransferCountUpdate, F::Watched)},
    {100, whole(K::ShareMessage, F::ShareWait)},
    {102, whole(K::ShareMessage, F::ShareWait)},
    {110, whole(K::ShareMessage, F::ShareWait)},
    {200, whole(K::ShareMessage, F::ShareWait)},
    {211, whole(K::ShareMessage, F::ShareWait)},
    {870, whole(K::ShareMessage, F::ShareWait)},
    {10300, whole(K::ShareMessage, F::ShareWait)},
    {617, whole(K::ChannelList, F::ChannelList)},
    {823, same(K::ChannelLevelCommand, F::Watched, true)},
    {410, same(K::ChannelTopicCommand, F::Topic)},
    {826, same(K::ChannelLimitCommand, F::Watched, true)},
    {829, same(K::ChannelKick, F::Watched, true)},
    {430, same(K::ChannelInvite, F::Watched, true)},
    {10210, same(K::ChannelInvite, F::Watched, true)},
    {432, whole(K::DropPendingInvitation, F::Watched, true)},
    {400, whole(K::ChannelJoin, F::Membership)},
    {401, whole(K::ChannelLeave, F::Membership)},
    {652, whole(K::Cloak, F::Watched)},
    {10203, whole(K::UserMode, F::Watched)},
    {207, other(K::HotlistAdd, K::InvalidArgumentsReply, F::Watched)},
    {208, other(K::HotlistAdd, K::InvalidArgumentsReply, F::Watched)},
    {303, other(K::HotlistAdd, K::InvalidArgumentsReply, F::Watched)},
    {701, other(K::ChangePassword, K::InvalidArgumentsReply, F::Watched)},
    {753, same(K::AlterPassword, F::Unwatched)},
    {606, same(K::SetUserLevel, F::Watched)},
    {610, same(K::KillUser, F::Watched)},
    {622, same(K::Muzzle, F::Unwatched)},
    {623, same(K::Muzzle, F::Unwatched)},
    {8108, same(K::Muzzle, F::Unwatched)},
    {611, same(K::NukeUser, F::Watched)},
    {8120, same(K::Ghost, F::Watched)},
    {8124, same(K::UnregisterUser, F::Watched)},
    {8125, same(K::ResetLinkPasswords, F::Unwatched)},
    {10200, same(K::RegisterUser, F::Watched)},
    {10100, same(K::ServerLinkCommand, F::Watched)},
    {10101, same(K::ServerLinkCommand, F::Watched)},
    {10110, same(K::ServerLinkCommand, F::Watched)},
    {10111, same(K::ServerLinkCommand, F::Watched)},
    {821, same(K::RedirectUser, F::Watched)},
    {822, same(K::CycleUser, F::Watched)},
    {612, whole(K::BanList, F::Unwatched)},
    {614, whole(K::BanList, F::Unwatched)},
    {615, whole(K::BanList, F::Unwatched)},
    {8116, whole(K::BanList, F::Unwatched)},
    {8117, whole(K::BanList, F::Unwatched)},
    {613, same(K::TargetSpeedOrPortChange, F::Watched)},
    {625, same(K::TargetSpeedOrPortChange, F::Watched)},
    {700, other(K::OwnSpeedChange, K::InvalidSpeed, F::Watched)},
    {703, other(K::OwnDataPortChange, K::InvalidArgumentsReply, F::Watched)},
    {214, whole(K::ServerStats, F::Watched)},
    {801, whole(K::ServerVersionQuery, F::Watched)},
    {10112, whole(K::ServerLinksListing, F::Watched)},
    {10115, whole(K::UsageStats, F::Watched)},
    {10118, whole(K::ClientSoftwareStats, F::Watched)},
    {10120, same(K::PingAllServers, F::Watched)},
    {750, same(K::ServerPing, F::Watched)},
    {8115, same(K::FriendCommand, F::Unwatched)},
    {831, same(K::GlobalUserList, F::Watched)},
    {830, same(K::ChannelMemberNames, F::Watched)},
    {827, whole(K::FullChannelList, F::Watched)},
    {8109, same(K::ConsoleNameListing, F::Watched)},
    {810, same(K::ServerVariable, F::Watched)},
    {8126, same(K::RelayUserText, F::Watched)},
    {8127, same(K::RelayBroadcastText, F::Watched)},
    {8128, same(K::ForcedHostReboot, F::Watched)},
    {800, whole(K::RestartServer, F::Watched)},
    {8104, whole(K::RestartServer, F::Watched)},
    {8105, same(K::FilenameBlocklistCommand, F::Unwatched)},
    {8106, same(K::FilenameBlocklistCommand, F::Unwatched)},
    {8107, same(K::FilenameBlocklistCommand, F::Unwatched)},
    {8122, same(K::ServerAllowedList, F::Watched)},
    {8123, same(K::ClientBlocklistListing, F::Watched)},
    {8119, whole(K::ServerAliasListing, F::Watched)},
    // 600 asks for a user's speed; an empty payload names nobody.
    {600, whole(K::UserSpeedQuery, F::Watched)},
    {10119, whole(K::WhichServer, F::Watched)},
    {205, other(K::PrivateMessage, K::InvalidArgumentsReply, F::Watched, true)},
    {627, whole(K::ClientWallop, F::Watched, true)},
    {628, whole(K::ClientAnnouncement, F::Watched, true)},
    {8121, whole(K::AnonymousPrivateMessage, F::Watched, true)},
    {320, other(K::IgnoreListCommand, K::InvalidArgumentsReply, F::Stream)},
    {322, other(K::IgnoreListCommand, K::InvalidArgumentsReply, F::Stream)},
    {323, other(K::IgnoreListCommand, K::InvalidArgumentsReply, F::Stream)},
    {326, other(K::IgnoreListCommand, K::InvalidArgumentsReply, F::Stream)},
    {751, other(K::UserPing, K::InvalidArgumentsReply, F::Watched, true)},
    {752, other(K::UserPing, K::InvalidArgumentsReply, F::Watched, true)},
    {626, other(K::DataPortErrorReport, K::InvalidArgumentsReply, F::Watched, true)},
    {8114, whole(K::ChannelCreateCommand, F::Watched, true)},
    {820, same(K::ChannelClearCommand, F::Watched, true)},
    {10207, same(K::ChannelDropCommand, F::Watched, true)},
    {10211, same(K::ChannelVoiceChange, F::Watched, true)},
    {10212, same(K::ChannelVoiceChange, F::Watched, true)},
    {10209, same(K::ChannelModeCommand, F::Watched, true)},
    {420, same(K::ChannelBanCommand, F::Watched, true)},
    {422, same(K::ChannelBanCommand, F::Watched, true)},
    {423, same(K::ChannelBanCommand, F::Watched, true)},
    {424, same(K::ChannelBanCommand, F::Watched, true)},
    {8111, same(K::ChannelBanCommand, F::Watched, true)},
    {10204, same(K::ChannelOperatorChange, F::Watched, true)},
    {10205, same(K::ChannelOperatorChange, F::Watched, true)},
    {10208, same(K::ChannelOpsText, F::Watched, true)},
    {402, {K::ChannelPublicMessage, M::Drop, K::ChannelPublicMessage, F::ChannelQuery, true}},
    {403, {K::ChannelPublicMessage, M::Drop, K::ChannelPublicMessage, F::ChannelQuery, true}},
    {824, same(K::ChannelEmote, F::Watched, true)},
    {8118, same(K::ChannelOpsTextChecked, F::Watched, true)},
    {10500, whole(K::MsgServCommand, F::Watched)},
    {10501, whole(K::MsgServCommand, F::Watched)},
    {10502, whole(K::MsgServCommand, F::Watched)},
    {10503, whole(K::MsgServCommand, F::Watched)},
    {10504, whole(K::MsgServCommand, F::Watched)},
};

}  // namespace

std::optional<CatalogueEntry> catalogue_entry(std::uint16_t message_type) {
  for (const auto& row : kRows) {
    if (row.type == message_type) return row.entry;
  }
  return std::nullopt;
}

}  // namespace brellix::session
