#include "session_command/command_kind.h"

#include <array>

namespace brellix::session_command {

namespace {

constexpr std::array<std::string_view, kLastSessionCommandKind + 1> kNames = {
    "RegisteredLogin",
    "NicknameCheck",
    "PasswordCheck",
    "ChangePassword",
    "AlterPassword",
    "SetUserLevel",
    "KillUser",
    "Muzzle",
    "NukeUser",
    "ServerLinkCommand",
    "RegisterUser",
    "UnregisterUser",
    "ResetLinkPasswords",
    "Ghost",
    "Cloak",
    "UserMode",
    "RedirectUser",
    "CycleUser",
    "BanList",
    "HotlistAdd",
    "InvalidArgumentsReply",
    "InvalidSpeed",
    "UserSpeedQuery",
    "WhichServer",
    "ServerStats",
    "UsageStats",
    "ClientSoftwareStats",
    "ServerVersionQuery",
    "ConsoleNameListing",
    "ServerVariable",
    "RelayUserText",
    "RelayBroadcastText",
    "RestartServer",
    "ForcedHostReboot",
    "ServerAliasListing",
    "FullChannelList",
    "ChannelMemberNames",
    "GlobalUserList",
    "FriendCommand",
    "ServerAllowedList",
    "ClientBlocklistListing",
    "FilenameBlocklistCommand",
    "ServerLinksListing",
    "PingAllServers",
    "ServerPing",
    "OwnSpeedChange",
    "OwnDataPortChange",
    "TargetSpeedOrPortChange",
    "ChannelList",
    "ChannelJoin",
    "ChannelLeave",
    "ChannelInvite",
    "DropPendingInvitation",
    "ChannelKick",
    "ChannelLevelCommand",
    "ChannelLimitCommand",
    "ChannelTopicCommand",
    "ChannelPublicMessage",
    "ChannelMembershipQuery",
    "ChannelEmote",
    "ChannelOpsTextChecked",
    "ChannelOpsText",
    "ChannelOperatorChange",
    "ChannelBanCommand",
    "ChannelModeCommand",
    "ChannelDropCommand",
    "ChannelCreateCommand",
    "ChannelClearCommand",
    "ChannelVoiceChange",
    "PrivateMessage",
    "AnonymousPrivateMessage",
    "ClientWallop",
    "ClientAnnouncement",
    "IgnoreListCommand",
    "UserPing",
    "MsgServCommand",
    "RepeatedLogin",
    "DataPortErrorReport",
    "ShareMessage",
    "TransferArgumentsInvalid",
    "TransferRequest",
    "QueueLimitArgumentsInvalid",
    "QueueLimitReport",
    "DirectBrowseArgumentsInvalid",
    "DirectBrowseRequest",
    "WhoisArgumentsInvalid",
    "MotdRequest",
    "Whois",
    "WhoWasQuery",
    "TransferCountUpdate",
    "RefusedConnection",
};

}  // namespace

std::string_view kind_name(SessionCommandKind kind) {
  auto tag = static_cast<std::size_t>(kind);
  return tag < kNames.size() ? kNames[tag] : std::string_view("Unknown");
}

std::optional<SessionCommandKind> kind_from_tag(std::uint64_t tag) {
  if (tag > kLastSessionCommandKind) return std::nullopt;
  return static_cast<SessionCommandKind>(tag);
}

}  // namespace brellix::session_command
