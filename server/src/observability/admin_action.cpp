#include "observability/admin_action.h"

#include <nlohmann/json.hpp>

#include <array>

#include "support/unicode.h"

namespace brellix::observability {
namespace {

constexpr std::array<std::string_view, 60> kKindWords = {
    "levelChange", "muzzle", "muzzleClear", "cloak", "cloakClear", "kill", "ghostKill", "nuke", "minShareKill",
    "banAdd", "banRemove", "banExpire", "banExpiryChange", "banReasonChange", "banConnect", "register",
    "unregister", "passwordChange", "speedChange", "portChange", "flood", "friendLogin", "friendAdd",
    "friendRemove", "configChange", "channelCreate", "channelDrop", "channelClear", "channelMode",
    "channelTopic", "channelOperatorAdd", "channelOperatorRemove", "channelBanAdd", "channelBanRemove",
    "channelBanClear", "serverLink", "serverDelink", "serverKill", "serverRemove", "pingAll", "pingReply",
    "linkLost", "linkLostVia", "linkRelink", "linkConnectFailed", "linkOutbound", "linkLoggingIn", "linkRefused",
    "linkNoReply", "linkBadVersion", "linkMaxServers", "linkNotListed", "linkDisabled", "linkInvalidHandle",
    "linkInvalidIp", "linkInvalidPassword", "linkInbound", "linkThrough", "linkInvalidParent",
    "linkDuplicateHandle",
};

constexpr std::array<std::string_view, 18> kFieldWords = {
    "reason", "level", "channel", "expiry", "speed", "ban", "mode", "topic", "value",
    "elapsed", "via", "ip", "version", "limit", "handle", "files", "size", "client",
};

bool has_content(std::string_view value) {
  if (support::is_valid_utf8(value)) return !support::trim_white_space(value).empty();
  return !value.empty();
}

}  // namespace

std::string_view notice_kind_word(NoticeKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKindWords.size() ? kKindWords[index] : "levelChange";
}

std::string_view notice_field_word(NoticeField field) {
  const auto index = static_cast<std::size_t>(field);
  return index < kFieldWords.size() ? kFieldWords[index] : "reason";
}

std::string_view notice_source_kind_word(NoticeSourceKind kind) {
  return kind == NoticeSourceKind::Actor ? "actor" : "server";
}

AdminActionRecord new_admin_action(NoticeKind kind, NoticeSourceKind source_kind, std::string_view source_name,
                                   std::string_view target) {
  return AdminActionRecord{kind, source_kind, std::string(source_name), std::string(target), {}};
}

AdminActionRecord& add_admin_action_field(AdminActionRecord& record, NoticeField field, std::string_view value) {
  if (has_content(value)) record.details.emplace_back(field, std::string(value));
  return record;
}

AdminActionRecord& add_admin_action_field_owned(AdminActionRecord& record, NoticeField field, std::string value) {
  if (has_content(value)) record.details.emplace_back(field, std::move(value));
  return record;
}

AdminActionRecord new_admin_action_with_level(NoticeKind kind, NoticeSourceKind source_kind,
                                              std::string_view source_name, std::string_view target,
                                              std::string_view level_name, std::uint8_t level) {
  auto record = new_admin_action(kind, source_kind, source_name, target);
  std::string value;
  value.reserve(level_name.size() + 6);
  value.append(level_name).append(" (").append(std::to_string(level)).append(")");
  record.details.emplace_back(NoticeField::Level, std::move(value));
  return record;
}

AdminActionRecord resolve_admin_action_source(AdminActionRecord record, std::string_view server_name) {
  if (server_name.empty() || record.source_kind == NoticeSourceKind::Server) return record;
  auto source = support::lowercase_utf8(record.source_name);
  auto target = support::lowercase_utf8(record.target);
  // Bytes that are not UTF-8 compare as they are.
  bool same = (source && target) ? *source == *target : record.source_name == record.target;
  if (!same) return record;
  record.source_kind = NoticeSourceKind::Server;
  record.source_name.assign(server_name);
  return record;
}

std::string admin_action_json(const AdminActionRecord& record) {
  // Built as a JSON value whose objects keep their members in ascending byte
  // order, so the text lists details, kind, sourceKind, sourceName, target.
  nlohmann::json details = nlohmann::json::array();
  for (const auto& [field, value] : record.details) {
    details.push_back({{"field", std::string(notice_field_word(field))}, {"value", value}});
  }
  nlohmann::json object;
  object["kind"] = std::string(notice_kind_word(record.kind));
  object["sourceKind"] = std::string(notice_source_kind_word(record.source_kind));
  object["sourceName"] = record.source_name;
  object["target"] = record.target;
  object["details"] = std::move(details);
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brellix::observability
