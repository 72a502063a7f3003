#include "persistence/reserved_name_keys.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/runtime_document_access.h"
#include "persistence/unseen_names.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kDefaultRoleNames[] = {"Leech", "User", "Moderator", "Admin", "Elite", "Console"};

PersistenceResult<void> invalid_schema() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
}

// The stored document parsed, or nullopt when there is nothing to convert.
PersistenceResult<std::optional<Json>> read_document(Connection& connection) {
  auto text = read_runtime_document_text(connection);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->has_value()) return std::optional<Json>{};
  Json document = Json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
  }
  return std::optional<Json>(std::move(document));
}

// Compact JSON with every object's keys in ascending byte order.
PersistenceResult<void> write_document(Connection& connection, const Json& document) {
  std::string text;
  try {
    text = document.dump();
  } catch (const Json::exception&) {
    return invalid_schema();
  }
  return rewrite_runtime_document(connection, text);
}

}  // namespace

std::optional<std::string> lower_case_key(std::string_view text) { return support::lowercase_utf8(text); }

PersistenceResult<void> store_announcement_sender_key(Connection& connection) {
  auto document = read_document(connection);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->has_value()) return {};
  Json& json = **document;
  if (!json.is_object()) return {};
  auto sender = json.find("announcementSender");
  if (sender == json.end() || !sender->is_string()) return {};
  auto key = lower_case_key(sender->get_ref<const std::string&>());
  if (!key) return invalid_schema();
  json["announcementSenderKey"] = std::move(*key);
  return write_document(connection, json);
}

PersistenceResult<void> store_role_reserved_keys(Connection& connection) {
  auto document = read_document(connection);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->has_value()) return {};
  Json& json = **document;

  std::unordered_set<std::string> seen;
  Json keys = Json::array();
  auto add = [&seen, &keys](std::string_view name) -> bool {
    auto key = lower_case_key(name);
    if (!key) return false;
    if (auto kept = keep_unseen_name_value(seen, *key)) keys.push_back(std::move(*kept));
    return true;
  };
  for (auto name : kDefaultRoleNames) add(name);
  if (json.is_object()) {
    auto names = json.find("roleDisplayNames");
    if (names != json.end() && names->is_array()) {
      for (const auto& element : *names) {
        if (element.is_string() && !add(element.get_ref<const std::string&>())) return invalid_schema();
      }
    }
  }
  if (!json.is_object()) return invalid_schema();
  json["roleReservedKeys"] = keys;
  return write_document(connection, json);
}

}  // namespace brellix::persistence
