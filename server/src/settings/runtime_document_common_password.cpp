// `commonPassword`: a document tagged by its key `mode`, which may stand
// anywhere in the object. Entries before the tag are kept until the tag tells
// which variant reads them: "disabled" passes every other key over, "required"
// takes `password_hash` and refuses any other key.
#include <nlohmann/json.hpp>

#include "settings/runtime_document.h"
#include "settings/settings_enums_reader.h"

namespace brellix::settings {

namespace {

constexpr std::string_view kTaggedEnum = "internally tagged enum CommonEntrancePasswordDocument";
constexpr std::string_view kHashKey = "password_hash";
constexpr std::string_view kRequiredTooShort =
    "invalid length 0, expected struct variant CommonEntrancePasswordDocument::Required with 1 element";
constexpr std::string_view kHashKeys[] = {kHashKey};

// One entry other than `mode`: its key and either its text or, for a value
// that is not a string, the words that name it.
struct HeldEntry {
  std::string key;
  bool is_text = false;
  std::string text_or_found;
};

// The `Required` variant from the held entries, in their order.
std::expected<std::string, std::string> hash_from_entries(const std::vector<HeldEntry>& entries) {
  std::optional<std::string> hash;
  for (const HeldEntry& entry : entries) {
    if (entry.key != kHashKey) {
      return std::unexpected("unknown field `" + entry.key + "`, expected " + expected_list(kHashKeys));
    }
    if (hash) return std::unexpected(std::string("duplicate field `password_hash`"));
    if (!entry.is_text) {
      return std::unexpected("invalid type: " + entry.text_or_found + ", expected a string");
    }
    hash = entry.text_or_found;
  }
  if (!hash) return std::unexpected(std::string("missing field `password_hash`"));
  return std::move(*hash);
}

DocumentResult<CommonEntrancePasswordDocument> read_object_text(TextReader& reader) {
  std::optional<CommonPasswordMode> mode;
  std::vector<HeldEntry> entries;
  std::string key;
  for (bool first = true;; first = false) {
    bool has_member = false;
    if (Status s = reader.next_member(first, has_member, key); !s) return std::unexpected(std::move(s).error());
    if (!has_member) break;
    if (key == "mode") {
      if (mode) return std::unexpected(reader.error_at_last("duplicate field `mode`"));
      if (Status s = reader.read_colon(); !s) return std::unexpected(std::move(s).error());
      auto word = read_common_password_mode_word(reader);
      if (!word) return std::unexpected(std::move(word).error());
      mode = *word;
      continue;
    }
    if (Status s = reader.read_colon(); !s) return std::unexpected(std::move(s).error());
    HeldEntry entry{key, false, {}};
    const int c = reader.peek_token();
    if (c == '"') {
      entry.is_text = true;
      if (Status s = reader.read_string(entry.text_or_found); !s) return std::unexpected(std::move(s).error());
    } else if (c == '[' || c == '{') {
      entry.text_or_found = c == '[' ? "sequence" : "map";
      if (Status s = reader.skip_value(); !s) return std::unexpected(std::move(s).error());
    } else {
      auto found = reader.describe_next();
      if (!found) return std::unexpected(std::move(found).error());
      entry.text_or_found = std::move(*found);
    }
    entries.push_back(std::move(entry));
  }
  if (!mode) return std::unexpected(reader.error_at_last("missing field `mode`"));
  CommonEntrancePasswordDocument document{*mode, {}};
  if (*mode == CommonPasswordMode::Required) {
    auto hash = hash_from_entries(entries);
    if (!hash) return std::unexpected(reader.error_at_last(std::move(hash).error()));
    document.password_hash = std::move(*hash);
  }
  return document;
}

DocumentResult<CommonEntrancePasswordDocument> read_array_text(TextReader& reader) {
  bool has_element = false;
  if (Status s = reader.next_element(true, has_element); !s) return std::unexpected(std::move(s).error());
  if (!has_element) return std::unexpected(reader.error_at_last("missing field `mode`"));
  auto word = read_common_password_mode_word(reader);
  if (!word) return std::unexpected(std::move(word).error());
  CommonEntrancePasswordDocument document{*word, {}};
  if (document.mode == CommonPasswordMode::Required) {
    if (Status s = reader.next_element(false, has_element); !s) return std::unexpected(std::move(s).error());
    if (!has_element) return std::unexpected(reader.error_at_last(std::string(kRequiredTooShort)));
    if (Status s = TextCodec::read_text(reader, document.password_hash); !s) {
      return std::unexpected(std::move(s).error());
    }
  }
  if (Status s = reader.end_fixed_list(); !s) return std::unexpected(std::move(s).error());
  return document;
}

}  // namespace

DocumentResult<CommonEntrancePasswordDocument> deserialize_common_password_document(TextReader& reader) {
  const int c = reader.peek_token();
  if (c != '{' && c != '[') return std::unexpected(reader.invalid_type_next(kTaggedEnum));
  if (Status s = reader.enter_container(); !s) return std::unexpected(std::move(s).error());
  auto document = c == '{' ? read_object_text(reader) : read_array_text(reader);
  reader.leave_container();
  return document;
}

DocumentResult<CommonEntrancePasswordDocument> read_common_password_value(const JsonValue& value) {
  if (value.is_object()) {
    // The walk meets the entries in ascending key order.
    std::optional<CommonPasswordMode> mode;
    std::vector<HeldEntry> entries;
    for (const auto& [key, entry] : value.items()) {
      if (key == "mode") {
        auto m = read_common_password_mode_word_value(entry);
        if (!m) return std::unexpected(std::move(m).error());
        mode = *m;
        continue;
      }
      HeldEntry held{key, entry.is_string(), {}};
      held.text_or_found = held.is_text ? entry.get<std::string>() : describe_found(entry);
      entries.push_back(std::move(held));
    }
    if (!mode) return std::unexpected(value_error("missing field `mode`"));
    CommonEntrancePasswordDocument document{*mode, {}};
    if (*mode == CommonPasswordMode::Required) {
      auto hash = hash_from_entries(entries);
      if (!hash) return std::unexpected(value_error(std::move(hash).error()));
      document.password_hash = std::move(*hash);
    }
    return document;
  }
  if (value.is_array()) {
    const std::size_t size = value.size();
    if (size == 0) return std::unexpected(value_error("missing field `mode`"));
    auto mode = read_common_password_mode_word_value(value[0]);
    if (!mode) return std::unexpected(std::move(mode).error());
    CommonEntrancePasswordDocument document{*mode, {}};
    std::size_t used = 1;
    if (*mode == CommonPasswordMode::Required) {
      if (size < 2) return std::unexpected(value_error(std::string(kRequiredTooShort)));
      if (Status s = TextCodec::read_value(value[1], document.password_hash); !s) {
        return std::unexpected(std::move(s).error());
      }
      used = 2;
    }
    if (size > used) {
      return std::unexpected(
          value_error("invalid length " + std::to_string(size) + ", expected fewer elements in array"));
    }
    return document;
  }
  return std::unexpected(value_invalid_type(value, kTaggedEnum));
}

void write_common_password_document(JsonTextWriter& writer, const CommonEntrancePasswordDocument& document) {
  writer.begin_object();
  writer.key("mode");
  writer.string_value(word(document.mode));
  if (document.mode == CommonPasswordMode::Required) {
    writer.key(kHashKey);
    writer.string_value(document.password_hash);
  }
  writer.end_object();
}

}  // namespace brellix::settings
