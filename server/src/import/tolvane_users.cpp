#include "import/tolvane_users.h"

#include <fmt/format.h>

#include <unordered_map>

#include "encoding/cp932.h"
#include "import/tolvane_text.h"
#include "persistence/accounts/account_names.h"
#include "support/unicode.h"

namespace brellix::import {

std::string_view layout_name(TolvaneLayout layout) {
  return layout == TolvaneLayout::Tolvane ? "tolvane" : "slavanap";
}

std::string_view reason_name(UsersLineReason reason) {
  static constexpr std::array<std::string_view, 8> kNames{
      "Undecodable", "BeforeVersionHeader", "InvalidNumber", "InvalidIpAddress",
      "InvalidLevel", "ConsoleLevel", "DuplicateName", "UnusablePassword"};
  return kNames[static_cast<std::size_t>(reason)];
}

std::string_view reason_code(UsersLineReason reason) {
  static constexpr std::array<std::string_view, 8> kCodes{
      "undecodable", "before-version-header", "invalid-number", "invalid-ip-address",
      "invalid-level", "console-level", "duplicate-name", ""};
  return kCodes[static_cast<std::size_t>(reason)];
}

std::string describe(const TolvaneUsersError& error) {
  switch (error.problem) {
    case UsersFileProblem::MissingVersionHeader: return "Tolvane users file has no '# version 3' header";
    case UsersFileProblem::UnverifiedVersion: return "Tolvane users file declares an unverified version";
    case UsersFileProblem::UnknownLayout:
      return fmt::format("Tolvane users line {} has {} fields, which is neither the Tolvane nor the SlavaNap layout",
                         error.line, error.found);
    case UsersFileProblem::MixedLayout:
      return fmt::format("Tolvane users line {} has {} fields but line {} has {}", error.line, error.found,
                         error.first_line, error.expected);
  }
  return {};
}

std::string_view issue_code(UsersFileProblem problem) {
  switch (problem) {
    case UsersFileProblem::MissingVersionHeader: return "users-missing-version-3-header";
    case UsersFileProblem::UnverifiedVersion: return "users-unsupported-version";
    case UsersFileProblem::UnknownLayout: return "users-unknown-layout";
    case UsersFileProblem::MixedLayout: return "users-mixed-layout";
  }
  return {};
}

namespace {

bool is_credential_form(std::string_view field) {
  if (field.size() < 15 || field.size() > 24) return false;
  for (const char c : field) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// The record of one data line, or the note that leaves it out.
std::expected<TolvaneUserRecord, UsersLineNote> read_user_line(const std::vector<std::string_view>& fields,
                                                               std::uint64_t line, bool tolvane) {
  const auto number = [&](std::size_t index, std::string_view name) -> std::expected<std::int64_t, UsersLineNote> {
    auto value = parse_plus_decimal(fields[index]);
    if (!value) return std::unexpected(UsersLineNote{UsersLineReason::InvalidNumber, line, name, 0});
    return *value;
  };
  TolvaneUserRecord record;
  record.line = line;
  auto name = encoding::decode_cp932(fields[0]);
  if (!name) return std::unexpected(UsersLineNote{UsersLineReason::Undecodable, line, {}, 0});
  record.name = std::move(*name);
  if (is_credential_form(fields[1])) record.credential = std::string(fields[1]);
  auto level = number(2, "level");
  if (!level) return std::unexpected(level.error());
  if (*level == 5) return std::unexpected(UsersLineNote{UsersLineReason::ConsoleLevel, line, {}, 0});
  if (*level > 5) return std::unexpected(UsersLineNote{UsersLineReason::InvalidLevel, line, {}, 0});
  record.level = static_cast<std::uint8_t>(*level);
  auto downloads = number(3, "downloads");
  if (!downloads) return std::unexpected(downloads.error());
  record.downloads = *downloads;
  auto uploads = number(4, "uploads");
  if (!uploads) return std::unexpected(uploads.error());
  record.uploads = *uploads;
  auto address = parse_dotted_ipv4(fields[5]);
  if (!address) return std::unexpected(UsersLineNote{UsersLineReason::InvalidIpAddress, line, {}, 0});
  record.last_address = *address;
  auto last_seen = number(6, "last_seen");
  if (!last_seen) return std::unexpected(last_seen.error());
  record.last_seen = *last_seen;
  auto state_bits = number(7, "state_bits");
  if (!state_bits || *state_bits > 0xFFFFFFFFLL) {
    return std::unexpected(UsersLineNote{UsersLineReason::InvalidNumber, line, "state_bits", 0});
  }
  record.state_bits = static_cast<std::uint32_t>(*state_bits);
  if (tolvane) {
    auto points = support::is_valid_utf8(fields[8]) ? parse_i64_text(fields[8]) : std::nullopt;
    if (!points) return std::unexpected(UsersLineNote{UsersLineReason::InvalidNumber, line, "points", 0});
    record.points = *points;
  }
  return record;
}

}  // namespace

std::expected<TolvaneUsersFile, TolvaneUsersError> read_users_file(std::string_view bytes) {
  TolvaneUsersFile file;
  bool header_seen = false;
  std::uint64_t first_data_line = 0;
  std::uint64_t first_count = 0;
  const auto lines = split_lenient_lines(bytes);
  std::unordered_map<std::string, std::uint64_t> keys;
  keys.reserve(lines.size());
  file.records.reserve(lines.size());
  for (const auto& [number, bytes_of_line] : lines) {
    if (bytes_of_line.size() < 2) continue;
    if (bytes_of_line.front() == '#') {
      const auto lowered = ascii_lower(bytes_of_line);
      if (lowered == "# version 3") {
        header_seen = true;
      } else if (lowered.size() >= 9 && lowered.starts_with("# version")) {
        return std::unexpected(TolvaneUsersError{UsersFileProblem::UnverifiedVersion});
      }
      continue;
    }
    if (!header_seen) {
      file.notes.push_back({UsersLineReason::BeforeVersionHeader, number, {}, 0});
      continue;
    }
    const auto fields = split_folder_fields(bytes_of_line);
    if (fields.size() != 12 && fields.size() != 11) {
      return std::unexpected(TolvaneUsersError{UsersFileProblem::UnknownLayout, number, fields.size()});
    }
    if (!file.layout) {
      file.layout = fields.size() == 12 ? TolvaneLayout::Tolvane : TolvaneLayout::SlavaNap;
      first_data_line = number;
      first_count = fields.size();
    } else if (fields.size() != first_count) {
      return std::unexpected(
          TolvaneUsersError{UsersFileProblem::MixedLayout, number, fields.size(), first_data_line, first_count});
    }
    auto record = read_user_line(fields, number, fields.size() == 12);
    if (!record) {
      file.notes.push_back(record.error());
      continue;
    }
    auto [kept, inserted] = keys.try_emplace(persistence::derive_username_key(record->name), number);
    if (!inserted) {
      file.notes.push_back({UsersLineReason::DuplicateName, number, {}, kept->second});
      continue;
    }
    if (!record->credential) file.notes.push_back({UsersLineReason::UnusablePassword, number, {}, 0});
    file.records.push_back(std::move(*record));
  }
  if (!header_seen) return std::unexpected(TolvaneUsersError{UsersFileProblem::MissingVersionHeader});
  return file;
}

namespace {

std::optional<std::string> first_field_name(std::string_view line) {
  const auto fields = split_folder_fields(line);
  if (fields.empty()) return std::nullopt;
  auto name = encoding::decode_cp932(fields.front());
  if (!name || name->empty()) return std::nullopt;
  return std::move(*name);
}

}  // namespace

std::map<std::uint64_t, std::optional<std::string>> users_line_names(std::string_view users_bytes,
                                                                     const std::vector<std::uint64_t>& lines) {
  std::map<std::uint64_t, std::optional<std::string>> names;
  for (const auto line : lines) names.emplace(line, std::nullopt);
  if (names.empty()) return names;
  for (const auto& numbered : split_lenient_lines(users_bytes)) {
    if (auto wanted = names.find(numbered.number); wanted != names.end()) {
      wanted->second = first_field_name(numbered.bytes);
    }
  }
  return names;
}

std::vector<std::uint64_t> password_reissue_lines(const std::vector<std::size_t>& selected,
                                                  const std::vector<TolvaneUserRecord>& users) {
  std::vector<std::uint64_t> lines;
  for (const auto position : selected) {
    if (!users.at(position).credential) lines.push_back(users.at(position).line);
  }
  return lines;
}

}  // namespace brellix::import
