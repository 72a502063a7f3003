// The kinds of session command: one tag per command or event that a client
// session (or the accept loop, or the text-command interpreter) hands to the
// command executor. The number is the tag the executor dispatches on; the
// name is the one event lines and tests print. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brellix::session_command {

enum class SessionCommandKind : std::uint8_t {
  RegisteredLogin = 0,
  NicknameCheck = 1,
  PasswordCheck = 2,
  ChangePassword = 3,
  AlterPassword = 4,
  SetUserLevel = 5,
  KillUser = 6,
  Muzzle = 7,
  NukeUser = 8,
  ServerLinkCommand = 9,
  RegisterUser = 10,
  UnregisterUser = 11,
  ResetLinkPasswords = 12,
  Ghost = 13,
  Cloak = 14,
  UserMode = 15,
  RedirectUser = 16,
  CycleUser = 17,
  BanList = 18,
  HotlistAdd = 19,
  InvalidArgumentsReply = 20,
  InvalidSpeed = 21,
  UserSpeedQuery = 22,
  WhichServer = 23,
  ServerStats = 24,
  UsageStats = 25,
  ClientSoftwareStats = 26,
  ServerVersionQuery = 27,
  ConsoleNameListing = 28,
  ServerVariable = 29,
  RelayUserText = 30,
  RelayBroadcastText = 31,
  RestartServer = 32,
  ForcedHostReboot = 33,
  ServerAliasListing = 34,
  FullChannelList = 35,
  ChannelMemberNames = 36,
  GlobalUserList = 37,
  FriendCommand = 38,
  ServerAllowedList = 39,
  ClientBlocklistListing = 40,
  FilenameBlocklistCommand = 41,
  ServerLinksListing = 42,
  PingAllServers = 43,
  ServerPing = 44,
  OwnSpeedChange = 45,
  OwnDataPortChange = 46,
  TargetSpeedOrPortChange = 47,
  ChannelList = 48,
  ChannelJoin = 49,
  ChannelLeave = 50,
  ChannelInvite = 51,
  DropPendingInvitation = 52,
  ChannelKick = 53,
  ChannelLevelCommand = 54,
  ChannelLimitCommand = 55,
  ChannelTopicCommand = 56,
  ChannelPublicMessage = 57,
  ChannelMembershipQuery = 58,
  ChannelEmote = 59,
  ChannelOpsTextChecked = 60,
  ChannelOpsText = 61,
  ChannelOperatorChange = 62,
  ChannelBanCommand = 63,
  ChannelModeCommand = 64,
  ChannelDropCommand = 65,
  ChannelCreateCommand = 66,
  ChannelClearCommand = 67,
  ChannelVoiceChange = 68,
  PrivateMessage = 69,
  AnonymousPrivateMessage = 70,
  ClientWallop = 71,
  ClientAnnouncement = 72,
  IgnoreListCommand = 73,
  UserPing = 74,
  MsgServCommand = 75,
  RepeatedLogin = 76,
  DataPortErrorReport = 77,
  ShareMessage = 78,
  TransferArgumentsInvalid = 79,
  TransferRequest = 80,
  QueueLimitArgumentsInvalid = 81,
  QueueLimitReport = 82,
  DirectBrowseArgumentsInvalid = 83,
  DirectBrowseRequest = 84,
  WhoisArgumentsInvalid = 85,
  MotdRequest = 86,
  Whois = 87,
  WhoWasQuery = 88,
  TransferCountUpdate = 89,
  RefusedConnection = 90,
};

inline constexpr std::uint8_t kLastSessionCommandKind = 90;

// "RegisteredLogin", "NicknameCheck", ... "RefusedConnection".
std::string_view kind_name(SessionCommandKind kind);

// The kind of a tag 0..90; nothing for any other number.
std::optional<SessionCommandKind> kind_from_tag(std::uint64_t tag);

}  // namespace brellix::session_command
