#include "settings/store/small_documents.h"

#include <array>

#include <nlohmann/json.hpp>

namespace brellix::settings {

namespace {

DocumentError fail_next(TextReader& reader, std::string message) { return reader.error_at_next(std::move(message)); }

std::expected<bool, DocumentError> read_boolean(TextReader& reader) {
  const int next = reader.peek_token();
  if (next == 't' || next == 'f') return reader.read_bool();
  return std::unexpected(reader.invalid_type_next("a boolean"));
}

Status read_text(TextReader& reader, std::string& out) {
  if (reader.peek_token() == '"') return reader.read_string(out);
  return std::unexpected(reader.invalid_type_next("a string"));
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return names.size() > 2 ? "one of " + out : out;
}

// Reads an object or an array of texts with the given required keys, in key
// order; any other key fails.
DocumentResult<std::vector<std::string>> read_text_record(std::string_view text,
                                                          std::span<const std::string_view> keys,
                                                          std::string_view record_name) {
  return read_whole_text<std::vector<std::string>>(text, [&](TextReader& reader)
                                                           -> DocumentResult<std::vector<std::string>> {
    std::vector<std::optional<std::string>> values(keys.size());
    const int next = reader.peek_token();
    if (next == '{') {
      if (auto ok = reader.enter_container(); !ok) return std::unexpected(ok.error());
      bool first = true;
      for (;;) {
        bool has_member = false;
        std::string key;
        if (auto ok = reader.next_member(first, has_member, key); !ok) return std::unexpected(ok.error());
        if (!has_member) break;
        first = false;
        std::size_t index = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == key) index = i;
        }
        if (index == keys.size()) {
          return std::unexpected(
              reader.error_at_last("unknown field `" + key + "`, expected " + quoted_list(keys)));
        }
        if (values[index]) return std::unexpected(reader.error_at_last("duplicate field `" + key + "`"));
        if (auto ok = reader.read_colon(); !ok) return std::unexpected(ok.error());
        std::string value;
        if (auto ok = read_text(reader, value); !ok) return std::unexpected(ok.error());
        values[index] = std::move(value);
      }
      reader.leave_container();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!values[i]) return std::unexpected(reader.error_at_last("missing field `" + std::string(keys[i]) + "`"));
      }
    } else if (next == '[') {
      if (auto ok = reader.enter_container(); !ok) return std::unexpected(ok.error());
      const std::string expected = "struct " + std::string(record_name) + " with " + std::to_string(keys.size()) +
                                   (keys.size() == 1 ? " element" : " elements");
      for (std::size_t i = 0; i < keys.size(); ++i) {
        bool has_element = false;
        if (auto ok = reader.next_element(i == 0, has_element); !ok) return std::unexpected(ok.error());
        if (!has_element) {
          return std::unexpected(reader.error_at_last("invalid length " + std::to_string(i) + ", expected " + expected));
        }
        std::string value;
        if (auto ok = read_text(reader, value); !ok) return std::unexpected(ok.error());
        values[i] = std::move(value);
      }
      if (auto ok = reader.end_fixed_list(); !ok) return std::unexpected(ok.error());
      reader.leave_container();
    } else {
      return std::unexpected(reader.invalid_type_next("struct " + std::string(record_name)));
    }
    std::vector<std::string> out;
    for (auto& value : values) out.push_back(std::move(*value));
    return out;
  });
}

}  // namespace

DocumentResult<std::optional<bool>> read_flag_document(std::string_view text, std::string_view key) {
  return read_whole_text<std::optional<bool>>(text, [&](TextReader& reader) -> DocumentResult<std::optional<bool>> {
    std::optional<bool> flag;
    const int next = reader.peek_token();
    if (next == '{') {
      if (auto ok = reader.enter_container(); !ok) return std::unexpected(ok.error());
      bool first = true;
      std::vector<std::string> seen;
      for (;;) {
        bool has_member = false;
        std::string name;
        if (auto ok = reader.next_member(first, has_member, name); !ok) return std::unexpected(ok.error());
        if (!has_member) break;
        first = false;
        for (const auto& earlier : seen) {
          if (earlier == name) return std::unexpected(reader.error_at_last("duplicate field `" + name + "`"));
        }
        seen.push_back(name);
        if (auto ok = reader.read_colon(); !ok) return std::unexpected(ok.error());
        if (name == key) {
          auto value = read_boolean(reader);
          if (!value) return std::unexpected(value.error());
          flag = *value;
        } else if (auto ok = reader.skip_value(); !ok) {
          return std::unexpected(ok.error());
        }
      }
      reader.leave_container();
      return flag;
    }
    if (next == '[') {
      if (auto ok = reader.enter_container(); !ok) return std::unexpected(ok.error());
      bool has_element = false;
      if (auto ok = reader.next_element(true, has_element); !ok) return std::unexpected(ok.error());
      if (has_element) {
        auto value = read_boolean(reader);
        if (!value) return std::unexpected(value.error());
        flag = *value;
        if (auto ok = reader.end_fixed_list(); !ok) return std::unexpected(ok.error());
      }
      reader.leave_container();
      return flag;
    }
    return std::unexpected(fail_next(reader, "invalid type, expected a map"));
  });
}

std::string patch_flag_document(std::optional<std::string_view> stored, std::string_view key, bool value) {
  nlohmann::json object = nlohmann::json::object();
  if (stored) {
    auto parsed = nlohmann::json::parse(*stored, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) object = std::move(parsed);
  }
  object[std::string(key)] = value;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_json_object_text(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false).is_object();
}

DocumentResult<StoredAdminCredential> read_admin_credential_document(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kKeys{"username", "passwordHash"};
  auto values = read_text_record(text, kKeys, "StoredAdminCredential");
  if (!values) return std::unexpected(values.error());
  return StoredAdminCredential{std::move((*values)[0]), std::move((*values)[1])};
}

std::string write_admin_credential_document(const StoredAdminCredential& credential) {
  JsonTextWriter writer;
  writer.begin_object();
  writer.key("username");
  writer.string_value(credential.username);
  writer.key("passwordHash");
  writer.string_value(credential.password_hash);
  writer.end_object();
  return writer.take();
}

DocumentResult<std::string> read_ui_locale_document(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kKeys{"locale"};
  auto values = read_text_record(text, kKeys, "UiLocaleDocument");
  if (!values) return std::unexpected(values.error());
  return std::move((*values)[0]);
}

std::string write_ui_locale_document(std::string_view locale) {
  JsonTextWriter writer;
  writer.begin_object();
  writer.key("locale");
  writer.string_value(locale);
  writer.end_object();
  return writer.take();
}

}  // namespace brellix::settings
