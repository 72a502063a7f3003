#include "admin/users/online_rows.h"

#include <limits>

#include "admin/users/terminal_address.h"
#include "registry/session_key.h"

namespace brellix::admin {
namespace {

constexpr std::array<std::string_view, 11> kLinkSpeedNames = {
    "Unknown", "14.4", "28.8", "33.6", "56K", "ISDN-64K", "ISDN-128K", "Cable", "DSL", "T1", "T3"};

std::string_view grouping_key(std::string_view ordering_key) {
  return ordering_key.substr(0, ordering_key.find('\0'));
}

bool has_entry(std::string_view list, std::string_view address) {
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    if (list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start) == address) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

std::string_view link_speed_name(std::uint8_t code) {
  return code < kLinkSpeedNames.size() ? kLinkSpeedNames[code] : kLinkSpeedNames[0];
}

void build_online_user_row(std::span<const registry::SessionSummary> summaries,
                           std::span<const std::uint64_t> share_counts,
                           const registry::NameMap<bool>& representative_flags, const OnlineRowContext& context,
                           std::vector<OnlineUserRow>& out) {
  out.reserve(out.size() + summaries.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const auto& summary = summaries[i];
    OnlineUserRow row;
    std::string key = registry::name_key(summary.nick);
    row.ordering_key = key;
    row.ordering_key.push_back('\0');
    row.session_id = summary.session_id.text();
    row.ordering_key += row.session_id;
    row.name = summary.nick;
    row.level_name = context.level_names[summary.level < 6 ? summary.level : 5];
    row.client_software = summary.client_info;
    row.reported_speed = std::string(link_speed_name(summary.link_speed));
    row.server_name = context.server_name;
    row.ip_address = terminal_address_text(summary.peer_address);
    row.shared_file_count = i < share_counts.size() ? share_counts[i] : 0;
    row.cloaked = summary.cloaked;
    if (auto found = representative_flags.find(key); found != representative_flags.end()) row.muzzled = found->second;
    row.level = summary.level;
    out.push_back(std::move(row));
  }
}

std::vector<OnlineUserRow> merge_terminal_rows(std::vector<OnlineUserRow> rows) {
  std::vector<OnlineUserRow> merged;
  merged.reserve(rows.size());
  for (auto& row : rows) {
    if (!merged.empty() && grouping_key(merged.back().ordering_key) == grouping_key(row.ordering_key)) {
      auto& into = merged.back();
      if (into.terminal_count != std::numeric_limits<std::uint32_t>::max()) ++into.terminal_count;
      add_terminal_address(into.ip_address, row.ip_address);
      continue;
    }
    row.terminal_count = 1;
    merged.push_back(std::move(row));
  }
  return merged;
}

void add_terminal_address(std::optional<std::string>& into, const std::optional<std::string>& address) {
  if (!address) return;
  if (!into) into.emplace();
  if (has_entry(*into, *address)) return;
  if (!into->empty()) into->push_back(',');
  *into += *address;
}

std::optional<OnlineSortKey> parse_online_sort_key(std::string_view word) {
  static constexpr std::pair<std::string_view, OnlineSortKey> kWords[] = {
      {"ip", OnlineSortKey::Ip},         {"name", OnlineSortKey::Name},     {"level", OnlineSortKey::Level},
      {"speed", OnlineSortKey::Speed},   {"shared", OnlineSortKey::Shared}, {"server", OnlineSortKey::Server},
      {"software", OnlineSortKey::Software}};
  for (const auto& [text, key] : kWords) {
    if (text == word) return key;
  }
  return std::nullopt;
}

}  // namespace brellix::admin
