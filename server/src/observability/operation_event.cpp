#include "observability/operation_event.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "observability/text_util.h"
#include "support/time_text.h"
#include "support/unicode.h"

namespace brellix::observability {

std::string_view category_word(OperationCategory category) {
  static constexpr std::array<std::string_view, kOperationCategoryCount> kWords = {
      "login", "logout", "search", "browse", "transfer", "link", "local2global", "guild", "admin", "system", "audit"};
  const auto index = static_cast<std::size_t>(category);
  return index < kWords.size() ? kWords[index] : "system";
}

std::string_view level_word(OperationLevel level) {
  switch (level) {
    case OperationLevel::Info:
      return "info";
    case OperationLevel::Warning:
      return "warning";
    case OperationLevel::Error:
      return "error";
  }
  return "info";
}

const std::string* OperationEvent::text_field(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return std::get_if<std::string>(&value);
  }
  return nullptr;
}

OperationLevel operation_level(const OperationEvent& event) {
  const std::string_view name = event.name;
  if (name == "audit.recorded") {
    const std::string* outcome = event.text_field("outcome");
    if (outcome != nullptr && *outcome == "failure") return OperationLevel::Error;
    if (outcome != nullptr && *outcome == "rejected") return OperationLevel::Warning;
    return OperationLevel::Info;
  }
  if (name == "system.admin_certificate") {
    for (const auto& [key, value] : event.fields) {
      if (key != "error") continue;
      const bool marked = std::holds_alternative<std::string>(value) ||
                          (std::holds_alternative<bool>(value) && std::get<bool>(value));
      return marked ? OperationLevel::Error : OperationLevel::Info;
    }
    return OperationLevel::Info;
  }
  if (name == "system.share_storage_failed" || name == "system.database_checkpoint_failed" ||
      name == "system.database_wal_missing") {
    return OperationLevel::Error;
  }
  if (name == "system.database_backup") {
    const std::string* outcome = event.text_field("outcome");
    return outcome != nullptr && *outcome == "failed" ? OperationLevel::Error : OperationLevel::Info;
  }
  if (name == "system.database_checkpoint_incomplete" || name == "local2global.external_address_upnp" ||
      name == "guild.refused" || name == "login.rejected" || name == "login.unregistered_rejected" ||
      name.ends_with(".failed") || name.ends_with("_failed")) {
    return OperationLevel::Warning;
  }
  return OperationLevel::Info;
}

namespace {

constexpr std::array<std::string_view, 6> kFixedMembers = {"id", "timestampUtc", "level",
                                                           "category", "messageKey", "actor"};

std::expected<nlohmann::json, SerializeError> to_json(const OperationValue& value) {
  struct Visitor {
    std::expected<nlohmann::json, SerializeError> operator()(std::nullptr_t) const { return nlohmann::json(nullptr); }
    std::expected<nlohmann::json, SerializeError> operator()(bool v) const { return nlohmann::json(v); }
    std::expected<nlohmann::json, SerializeError> operator()(std::int64_t v) const { return nlohmann::json(v); }
    std::expected<nlohmann::json, SerializeError> operator()(std::uint64_t v) const { return nlohmann::json(v); }
    std::expected<nlohmann::json, SerializeError> operator()(double v) const {
      if (!std::isfinite(v)) return std::unexpected(SerializeError::InvalidValue);
      return nlohmann::json(v);
    }
    std::expected<nlohmann::json, SerializeError> operator()(const std::string& v) const { return nlohmann::json(v); }
    std::expected<nlohmann::json, SerializeError> operator()(const JsonText& v) const {
      auto parsed = nlohmann::json::parse(v.text, nullptr, false);
      if (parsed.is_discarded()) return std::unexpected(SerializeError::InvalidValue);
      return parsed;
    }
  };
  return std::visit(Visitor{}, value);
}

// The bytes a JSON string takes as they are: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlainJsonBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// `text` as a JSON string, byte for byte as the JSON library's compact dump
// writes one: UTF-8 kept as it is, quote, backslash and the control
// characters escaped (the short escapes where JSON has them, else \u00xx
// in lowercase). False when `text` is not valid UTF-8, which the library
// refuses to write.
bool append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII that needs no escape goes out in one append:
    // names, addresses and keys are nearly all such runs.
    const std::size_t run = i;
    while (i < text.size() && kPlainJsonBytes[static_cast<unsigned char>(text[i])]) ++i;
    if (i > run) out.append(text.data() + run, i - run);
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      if (!support::next_code_point(text, i)) return false;
      out.append(text.substr(start, i - start));
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        // Only the other control characters are left here.
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

// An event whose fields are all text, integers, booleans or nulls, written
// directly: the same bytes as the library's dump of the sorted object
// below, without building the object. Nothing for an event with a field of
// another kind (a number with a fraction, nested JSON text), which goes the
// library's way.
std::optional<std::expected<StampableOperationBody, SerializeError>> serialize_plain_body(const OperationEvent& event) {
  for (const auto& field : event.fields) {
    if (std::holds_alternative<double>(field.second) || std::holds_alternative<JsonText>(field.second)) {
      return std::nullopt;
    }
  }
  struct Member {
    std::string_view key;
    const OperationValue* value = nullptr;  // null: `text` (or null when no text)
    std::optional<std::string_view> text;
    bool redacted = false;
  };
  const std::string_view actor = event.actor ? std::string_view(*event.actor) : std::string_view();
  std::vector<Member> members;
  members.reserve(kFixedMembers.size() + event.fields.size());
  members.push_back({"id", nullptr, std::string_view()});
  members.push_back({"timestampUtc", nullptr, std::string_view()});
  members.push_back({"level", nullptr, level_word(operation_level(event))});
  members.push_back({"category", nullptr, category_word(event.category)});
  members.push_back({"messageKey", nullptr, std::string_view(event.name)});
  members.push_back({"actor", nullptr, event.actor ? std::optional<std::string_view>(actor) : std::nullopt});
  std::size_t size = 16 + event.name.size() + actor.size();
  for (const auto& [key, value] : event.fields) {
    for (auto fixed : kFixedMembers) {
      if (key == fixed) return std::unexpected(SerializeError::DuplicateMember);
    }
    members.push_back({key, &value, std::nullopt, is_sensitive_key(key)});
    size += key.size() + 8;
    if (const auto* text = std::get_if<std::string>(&value)) size += text->size();
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i].key == members[i - 1].key) return std::unexpected(SerializeError::DuplicateMember);
  }
  StampableOperationBody stampable;
  std::string& out = stampable.body;
  out.reserve(size + 24 * members.size());
  out.push_back('{');
  for (const Member& member : members) {
    if (out.size() > 1) out.push_back(',');
    if (!append_json_string(out, member.key)) return std::unexpected(SerializeError::InvalidValue);
    out.push_back(':');
    // The stamp's values go inside the empty texts written for them.
    if (member.value == nullptr && member.key == "id") stampable.places.id = out.size() + 1;
    if (member.value == nullptr && member.key == "timestampUtc") stampable.places.timestamp = out.size() + 1;
    bool written = true;
    if (member.redacted) {
      written = append_json_string(out, kRedacted);
    } else if (member.value == nullptr) {
      if (member.text) {
        written = append_json_string(out, *member.text);
      } else {
        out.append("null");
      }
    } else if (const auto* text = std::get_if<std::string>(member.value)) {
      written = append_json_string(out, *text);
    } else if (const auto* flag = std::get_if<bool>(member.value)) {
      out.append(*flag ? "true" : "false");
    } else if (const auto* number = std::get_if<std::int64_t>(member.value)) {
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, *number).ptr);
    } else if (const auto* count = std::get_if<std::uint64_t>(member.value)) {
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, *count).ptr);
    } else {
      out.append("null");
    }
    if (!written) return std::unexpected(SerializeError::InvalidValue);
  }
  out.push_back('}');
  return stampable;
}

// The library's way, for an event with a field of another kind.
std::expected<std::string, SerializeError> serialize_library_body(const OperationEvent& event) {
  // nlohmann's default object is a std::map: members come out sorted by byte.
  nlohmann::json object = nlohmann::json::object();
  object["id"] = "";
  object["timestampUtc"] = "";
  object["level"] = std::string(level_word(operation_level(event)));
  object["category"] = std::string(category_word(event.category));
  object["messageKey"] = event.name;
  object["actor"] = event.actor ? nlohmann::json(*event.actor) : nlohmann::json(nullptr);
  for (const auto& [key, value] : event.fields) {
    for (auto fixed : kFixedMembers) {
      if (key == fixed) return std::unexpected(SerializeError::DuplicateMember);
    }
    if (object.contains(key)) return std::unexpected(SerializeError::DuplicateMember);
    auto json = to_json(value);
    if (!json) return std::unexpected(json.error());
    object[key] = redact_json_value(*json, is_sensitive_key(key));
  }
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not valid UTF-8.
    return std::unexpected(SerializeError::InvalidValue);
  }
}

}  // namespace

std::expected<StampableOperationBody, SerializeError> serialize_stampable_operation_body(const OperationEvent& event) {
  if (auto plain = serialize_plain_body(event)) return std::move(*plain);
  auto body = serialize_library_body(event);
  if (!body) return std::unexpected(body.error());
  StampableOperationBody stampable;
  stampable.places = find_operation_stamp_places(*body);
  stampable.body = std::move(*body);
  return stampable;
}

OperationStampPlaces find_operation_stamp_places(std::string_view body) {
  // Inside a JSON string every quote is escaped, so `"name":"` is found only
  // where a member of that name starts; both members are fixed ones, and the
  // id comes first in byte order. An id's digits put into the body cannot
  // make or break a time member's opening, so both places are found in the
  // body as it is.
  auto place = [body](std::string_view opening) {
    const auto at = body.find(opening);
    return at == std::string_view::npos ? at : at + opening.size();
  };
  return OperationStampPlaces{place("\"id\":\""), place("\"timestampUtc\":\"")};
}

void write_stamped_operation_body(std::string& out, std::string_view body, OperationStampPlaces places,
                                  std::uint64_t epoch, std::uint64_t sequence, std::int64_t timestamp_ms) {
  out.clear();
  // "epoch:sequence", each at most 20 digits.
  char id[48];
  char* colon = std::to_chars(id, id + 20, epoch).ptr;
  colon[0] = ':';
  char* end = std::to_chars(colon + 1, colon + 21, sequence).ptr;
  const std::string time = support::format_rfc3339_utc_millis(support::from_unix_millis(timestamp_ms));
  struct Insert {
    std::size_t at;
    std::string_view value;
  };
  std::array<Insert, 2> inserts{Insert{places.id, std::string_view(id, static_cast<std::size_t>(end - id))},
                                Insert{places.timestamp, time}};
  if (inserts[1].at < inserts[0].at) std::swap(inserts[0], inserts[1]);
  std::size_t from = 0;
  for (const Insert& insert : inserts) {
    if (insert.at == std::string_view::npos) continue;
    out.append(body.substr(from, insert.at - from)).append(insert.value);
    from = insert.at;
  }
  out.append(body.substr(from));
}

}  // namespace brellix::observability
