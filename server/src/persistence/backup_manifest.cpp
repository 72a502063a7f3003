// The backup manifest's JSON form: the pretty writer and the strict reader.

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "persistence/backup_generations.h"
#include "settings/json_text.h"

namespace brellix::persistence::backup_restore {

namespace {

using settings::DocumentError;
using settings::JsonNumber;
using settings::Status;
using settings::TextReader;

constexpr std::size_t kRequiredMembers = 10;
constexpr std::array<std::string_view, 11> kKeys = {
    "formatVersion", "schemaVersion",    "sourceApp", "createdAt", "createdAtUnix",  "sourceAppVersion",
    "sizeBytes",     "sha256",           "integrityCheck", "databaseFile", "registeredUsers",
};

// Member readers; `index` is the member's place in kKeys.
class ManifestReader {
 public:
  explicit ManifestReader(TextReader& reader) : reader_(reader) {}

  Status read_member(std::size_t index) {
    switch (index) {
      case 0: return read_unsigned(manifest_.format_version, std::numeric_limits<std::uint32_t>::max());
      case 1: return read_signed(manifest_.schema_version);
      case 2: return read_text(manifest_.source_app);
      case 3: return read_text(manifest_.created_at);
      case 4: return read_signed(manifest_.created_at_unix);
      case 5: return read_text(manifest_.source_app_version);
      case 6: return read_unsigned(manifest_.size_bytes, std::numeric_limits<std::uint64_t>::max());
      case 7: return read_text(manifest_.sha256);
      case 8: return read_text(manifest_.integrity_check);
      case 9: return read_text(manifest_.database_file);
      default: return read_optional_count();
    }
  }

  BackupManifest take() { return std::move(manifest_); }

 private:
  template <typename T>
  Status read_unsigned(T& out, std::uint64_t max) {
    auto number = read_number("an unsigned integer");
    if (!number) return std::unexpected(number.error());
    if (number->kind != JsonNumber::Kind::Unsigned || number->unsigned_value > max) {
      return std::unexpected(reader_.error_at_last("invalid value: " + settings::describe_number(*number)));
    }
    out = static_cast<T>(number->unsigned_value);
    return {};
  }

  Status read_signed(std::int64_t& out) {
    auto number = read_number("an integer");
    if (!number) return std::unexpected(number.error());
    if (number->kind == JsonNumber::Kind::Negative) {
      out = number->negative_value;
    } else if (number->kind == JsonNumber::Kind::Unsigned &&
               number->unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(number->unsigned_value);
    } else {
      return std::unexpected(reader_.error_at_last("invalid value: " + settings::describe_number(*number)));
    }
    return {};
  }

  std::expected<JsonNumber, DocumentError> read_number(std::string_view expected) {
    const int next = reader_.peek_token();
    if (next != '-' && (next < '0' || next > '9')) return std::unexpected(reader_.invalid_type_next(expected));
    return reader_.read_number();
  }

  Status read_text(std::string& out) {
    if (reader_.peek_token() != '"') return std::unexpected(reader_.invalid_type_next("a string"));
    return reader_.read_string(out);
  }

  Status read_optional_count() {
    if (reader_.peek_token() == 'n') {
      manifest_.registered_users.reset();
      return reader_.read_null();
    }
    std::uint64_t count = 0;
    if (auto ok = read_unsigned(count, std::numeric_limits<std::uint64_t>::max()); !ok) return ok;
    manifest_.registered_users = count;
    return {};
  }

  TextReader& reader_;
  BackupManifest manifest_;
};

std::expected<BackupManifest, DocumentError> read_object(TextReader& reader) {
  if (auto entered = reader.enter_container(); !entered) return std::unexpected(entered.error());
  ManifestReader members(reader);
  std::array<bool, kKeys.size()> seen{};
  bool first = true;
  std::string key;
  while (true) {
    bool has_member = false;
    if (auto next = reader.next_member(first, has_member, key); !next) return std::unexpected(next.error());
    if (!has_member) break;
    first = false;
    if (auto colon = reader.read_colon(); !colon) return std::unexpected(colon.error());
    std::size_t index = kKeys.size();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i] == key) index = i;
    }
    if (index == kKeys.size()) {
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (seen[index]) return std::unexpected(reader.error_at_last("duplicate field `" + key + "`"));
    seen[index] = true;
    if (auto read = members.read_member(index); !read) return std::unexpected(read.error());
  }
  reader.leave_container();
  for (std::size_t i = 0; i < kRequiredMembers; ++i) {
    if (!seen[i]) return std::unexpected(reader.error_at_last("missing field `" + std::string(kKeys[i]) + "`"));
  }
  return members.take();
}

std::expected<BackupManifest, DocumentError> read_array(TextReader& reader) {
  if (auto entered = reader.enter_container(); !entered) return std::unexpected(entered.error());
  ManifestReader members(reader);
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    bool has_element = false;
    if (auto next = reader.next_element(i == 0, has_element); !next) return std::unexpected(next.error());
    if (!has_element) {
      if (i < kRequiredMembers) {
        return std::unexpected(reader.error_at_last("invalid length " + std::to_string(i) +
                                                    ", expected struct BackupManifest with 11 elements"));
      }
      reader.leave_container();
      return members.take();
    }
    if (auto read = members.read_member(i); !read) return std::unexpected(read.error());
  }
  if (auto end = reader.end_fixed_list(); !end) return std::unexpected(end.error());
  reader.leave_container();
  return members.take();
}

}  // namespace

std::expected<std::string, std::string> write_backup_manifest(const BackupManifest& manifest) {
  try {
    nlohmann::ordered_json document;
    document["formatVersion"] = manifest.format_version;
    document["schemaVersion"] = manifest.schema_version;
    document["sourceApp"] = manifest.source_app;
    document["createdAt"] = manifest.created_at;
    document["createdAtUnix"] = manifest.created_at_unix;
    document["sourceAppVersion"] = manifest.source_app_version;
    document["sizeBytes"] = manifest.size_bytes;
    document["sha256"] = manifest.sha256;
    document["integrityCheck"] = manifest.integrity_check;
    document["databaseFile"] = manifest.database_file;
    if (manifest.registered_users) document["registeredUsers"] = *manifest.registered_users;
    return document.dump(2);
  } catch (const std::exception& error) {
    // Text that is not valid UTF-8 cannot be written as JSON.
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<BackupManifest, std::string> read_backup_manifest(std::string_view json) {
  auto read = settings::read_whole_text<BackupManifest>(json, [](TextReader& reader) {
    const int next = reader.peek_token();
    if (next == '{') return read_object(reader);
    if (next == '[') return read_array(reader);
    if (next == TextReader::kEnd) {
      return std::expected<BackupManifest, DocumentError>(std::unexpected(reader.error_eof("EOF while parsing a value")));
    }
    return std::expected<BackupManifest, DocumentError>(
        std::unexpected(reader.invalid_type_next("struct BackupManifest")));
  });
  if (!read) return std::unexpected(settings::describe(read.error()));
  return std::move(*read);
}

}  // namespace brellix::persistence::backup_restore
