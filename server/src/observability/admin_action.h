// The structured description of an operator notice that the `admin.action`
// operation event carries as its `display` member: what happened, who caused
// it, whom it concerns and labelled details. Values only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellix::observability {

// Codes 0 to 59, "levelChange" to "linkDuplicateHandle".
enum class NoticeKind : std::uint8_t {
  LevelChange, Muzzle, MuzzleClear, Cloak, CloakClear, Kill, GhostKill, Nuke, MinShareKill, BanAdd,
  BanRemove, BanExpire, BanExpiryChange, BanReasonChange, BanConnect, Register, Unregister, PasswordChange,
  SpeedChange, PortChange, Flood, FriendLogin, FriendAdd, FriendRemove, ConfigChange, ChannelCreate,
  ChannelDrop, ChannelClear, ChannelMode, ChannelTopic, ChannelOperatorAdd, ChannelOperatorRemove,
  ChannelBanAdd, ChannelBanRemove, ChannelBanClear, ServerLink, ServerDelink, ServerKill, ServerRemove,
  PingAll, PingReply, LinkLost, LinkLostVia, LinkRelink, LinkConnectFailed, LinkOutbound, LinkLoggingIn,
  LinkRefused, LinkNoReply, LinkBadVersion, LinkMaxServers, LinkNotListed, LinkDisabled, LinkInvalidHandle,
  LinkInvalidIp, LinkInvalidPassword, LinkInbound, LinkThrough, LinkInvalidParent, LinkDuplicateHandle,
};

// Codes 0 to 17, "reason" to "client".
enum class NoticeField : std::uint8_t {
  Reason, Level, Channel, Expiry, Speed, Ban, Mode, Topic, Value, Elapsed, Via, Ip, Version, Limit, Handle,
  Files, Size, Client,
};

enum class NoticeSourceKind : std::uint8_t { Server, Actor };

std::string_view notice_kind_word(NoticeKind kind);
std::string_view notice_field_word(NoticeField field);
std::string_view notice_source_kind_word(NoticeSourceKind kind);

struct AdminActionRecord {
  NoticeKind kind = NoticeKind::LevelChange;
  NoticeSourceKind source_kind = NoticeSourceKind::Server;
  std::string source_name;
  std::string target;
  std::vector<std::pair<NoticeField, std::string>> details;  // in the order added
};

AdminActionRecord new_admin_action(NoticeKind kind, NoticeSourceKind source_kind, std::string_view source_name,
                                   std::string_view target);

// Appends a detail unless the value is empty or white space only; the value
// is kept as given, surrounding white space included.
AdminActionRecord& add_admin_action_field(AdminActionRecord& record, NoticeField field, std::string_view value);
AdminActionRecord& add_admin_action_field_owned(AdminActionRecord& record, NoticeField field, std::string value);

// A record with one `level` detail: the display name, a space and the
// number in parentheses ("Admin (3)").
AdminActionRecord new_admin_action_with_level(NoticeKind kind, NoticeSourceKind source_kind,
                                              std::string_view source_name, std::string_view target,
                                              std::string_view level_name, std::uint8_t level);

// Called just before a record is written: an actor who acted on itself (the
// source name equals the target under the full Unicode lower-case mapping)
// is recorded as the server, under `server_name`. Records of the server, or
// with an empty server name, stay as they are.
AdminActionRecord resolve_admin_action_source(AdminActionRecord record, std::string_view server_name);

// {"kind":..,"sourceKind":..,"sourceName":..,"target":..,"details":[{"field":..,"value":..}]}
std::string admin_action_json(const AdminActionRecord& record);

}  // namespace brellix::observability
