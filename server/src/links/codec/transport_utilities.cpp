#include "links/codec/transport_utilities.h"

#include <algorithm>
#include <set>

#include "links/codec/link_fields.h"
#include "protocol/link_payloads.h"
#include "support/unicode.h"

namespace brellix::links {

namespace {

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto port = protocol::parse_decimal_u16(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::string_view rest = text.substr(1);
    const std::size_t end = rest.find("]:");
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    host = rest.substr(0, end);
    if (host.find(']') != std::string_view::npos) return std::nullopt;
    port = rest.substr(end + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    port = text.substr(colon + 1);
  }
  auto value = parse_port_text(port);
  if (!value) return std::nullopt;
  return HostPort{host, *value};
}

LinkTargetText parse_link_target_text(std::string_view text) {
  text = support::trim_white_space(text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return LinkTargetText{lower_ascii_text(text), true, kDefaultLinkPort};
  LinkTargetText target{lower_ascii_text(text.substr(0, colon)), true, kDefaultLinkPort};
  std::string_view port = text.substr(colon + 1);
  // At most five characters, counted as code points.
  std::size_t offset = 0;
  for (int i = 0; i < 5 && offset < port.size(); ++i) {
    if (!support::next_code_point(port, offset)) return target;
  }
  port = port.substr(0, offset);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return target;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return target;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) {
    target.valid = false;
  } else {
    target.port = static_cast<std::uint16_t>(value);
  }
  return target;
}

std::optional<std::string> check_endpoint_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t offset = 0; offset < text.size();) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) return std::nullopt;
    if (*code_point < 0x20 || (*code_point >= 0x7f && *code_point <= 0x9f)) return std::nullopt;
  }
  return std::string(text);
}

std::string join_with_space(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  if (a.empty()) return std::string(b);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back(' ');
  joined.append(b);
  return joined;
}

void finish_sync_batch(SyncBatchState& state, bool keep) {
  auto accounts = std::exchange(state.batch_accounts, {});
  auto pairs = std::exchange(state.batch_pairs, {});
  if (!keep) return;
  for (auto& account : accounts) state.accounts.push_back(std::move(account));
  for (auto& entry : state.pending_names) {
    if (entry.name.empty() || entry.name.size() > 32 || entry.name.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      continue;
    }
    const std::string key = lower_ascii_text(entry.name);
    for (const auto& [name, text] : pairs) {
      if (name == key) entry.records.push_back(SyncNameRecord{1, text, text});
    }
  }
}

std::optional<DetachedSubtree> detach_topology_subtree(TopologyView& view, std::string_view link_name,
                                                       std::int32_t route_id) {
  std::optional<std::string> fallback;
  if (auto it = view.fallback_parents.find(link_name); it != view.fallback_parents.end()) fallback = it->second;
  auto found = view.servers.find(link_name);
  if (found == view.servers.end()) return std::nullopt;
  std::vector<TopologyServerRecord>& records = found->second;
  auto top = std::find_if(records.begin(), records.end(),
                          [&](const TopologyServerRecord& r) { return r.route_id == route_id; });
  if (top == records.end()) return std::nullopt;

  std::set<std::int32_t> detached{route_id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& record : records) {
      if (detached.contains(record.parent_route_id) && detached.insert(record.route_id).second) grew = true;
    }
  }

  DetachedSubtree result;
  result.route_ids.assign(detached.begin(), detached.end());
  const std::string top_name = top->server_name;
  result.servers.emplace_back(top_name, std::nullopt);
  for (const auto& record : records) {
    if (record.route_id == route_id || !detached.contains(record.route_id)) continue;
    auto parent = std::find_if(records.begin(), records.end(), [&](const TopologyServerRecord& r) {
      return r.route_id == record.parent_route_id;
    });
    std::string parent_name = parent != records.end() ? parent->server_name : fallback.value_or(top_name);
    result.servers.emplace_back(record.server_name, std::move(parent_name));
  }
  std::erase_if(records, [&](const TopologyServerRecord& r) { return detached.contains(r.route_id); });
  ++view.changes;
  if (view.notify_change) view.notify_change();
  return result;
}

}  // namespace brellix::links
