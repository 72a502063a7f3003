#include "handlers/small_functions.h"

#include <nlohmann/json.hpp>

namespace brellix::handlers {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::uint8_t legacy_set_failure_class(settings::OpenNapSettingsError error) {
  switch (error.kind) {
    case settings::OpenNapSettingsErrorKind::InvalidSettings:
      return 0;
    case settings::OpenNapSettingsErrorKind::RevisionConflict:
      return 1;
    default:
      return 2;
  }
}

std::optional<std::string> keep_unseen_name(std::unordered_set<std::string>& seen, std::string_view name) {
  if (!seen.emplace(name).second) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> keep_unseen_name_value(std::unordered_set<std::string>& seen, std::string_view name) {
  auto kept = keep_unseen_name(seen, name);
  if (!kept) return std::nullopt;
  return nlohmann::json(*kept).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t count_known_config_entries(const std::vector<KnownConfigEntry>& known,
                                       const std::vector<ConfigSection>& file) {
  std::size_t count = 0;
  for (const auto& entry : known) {
    for (const auto& section : file) {
      if (!equal_ignoring_ascii_case(section.name, entry.section)) continue;
      for (const auto& [key, value] : section.entries) {
        if (equal_ignoring_ascii_case(key, entry.key)) {
          ++count;
          break;
        }
      }
      break;  // only the first section of that name counts
    }
  }
  return count;
}

bool force_enter_settings_equal(const settings::ForceEnterSettings& a, const settings::ForceEnterSettings& b) {
  return a.enabled == b.enabled && a.confinement_enabled == b.confinement_enabled &&
         a.membership_gate_enabled == b.membership_gate_enabled &&
         a.exclude_from_membership_gate == b.exclude_from_membership_gate &&
         a.share_settle_secs == b.share_settle_secs && a.rules == b.rules;
}

std::vector<std::uint64_t> password_reissue_lines(const std::vector<std::size_t>& selected,
                                                  const std::vector<ImportUserLine>& users) {
  std::vector<std::uint64_t> lines;
  for (const auto position : selected) {
    if (!users.at(position).has_credential) lines.push_back(users.at(position).line);
  }
  return lines;
}

}  // namespace brellix::handlers
