#include "admin/management/online_page.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "effects/level_names.h"
#include "registry/online_users.h"
#include "registry/session_key.h"
#include "registry/session_registry.h"

namespace brellix::admin::management {

namespace {

// The registry hands out at most this many terminals in one snapshot.
constexpr std::uint16_t kSnapshotTerminals = std::numeric_limits<std::uint16_t>::max();

std::optional<std::uint64_t> read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t count = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

// The list's own order needs no row to sort or cut: the registry picks the
// page's users and only their rows are made.
std::expected<OnlineUserPage, PageFailure> list_online_users_in_key_order(registry::SessionRegistry& registry,
                                                                          const OnlineRowContext& context,
                                                                          const ListRequest& request,
                                                                          const TerminalLookup& lookup) {
  std::optional<std::string> after;
  if (request.continuation) after = request.continuation->position;
  auto users = registry::page_online_users(registry, after, request.limit, request.filter, kSnapshotTerminals);
  if (!users) return std::unexpected(PageFailure::Unavailable);
  std::string snapshot = std::to_string(users->version) + ":0:0";
  if (request.continuation && request.continuation->snapshot != snapshot) {
    return std::unexpected(PageFailure::StaleContinuation);
  }
  std::vector<OnlineUserRow> rows;
  build_online_user_row(users->rows, users->muzzled, context, rows);
  OnlineUserPage page;
  page.snapshot = std::move(snapshot);
  page.total = users->total;
  page.rows = merge_terminal_rows(std::move(rows));
  for (auto& row : page.rows) {
    if (row.terminal_count < 2) continue;
    const std::string_view key = std::string_view(row.ordering_key).substr(0, row.ordering_key.find('\0'));
    if (auto facts = lookup(key)) {
      row.client_software = std::move(facts->client_software);
      row.reported_speed = std::move(facts->reported_speed);
    }
  }
  if (users->more) page.next_position = page.rows.back().ordering_key;
  return page;
}

}  // namespace

std::expected<OnlineUserPage, PageFailure> page_online_rows(std::vector<OnlineUserRow> rows, std::string snapshot,
                                                            const ListRequest& request, const TerminalLookup& lookup) {
  // The snapshot usually comes in key order already; sorting it again would
  // move every row.
  if (!std::ranges::is_sorted(rows, {}, &OnlineUserRow::ordering_key)) {
    std::ranges::stable_sort(rows, {}, &OnlineUserRow::ordering_key);
  }
  rows = merge_terminal_rows(std::move(rows));
  for (auto& row : rows) {
    if (row.terminal_count < 2) continue;
    const std::string_view key = std::string_view(row.ordering_key).substr(0, row.ordering_key.find('\0'));
    if (auto facts = lookup(key)) {
      row.client_software = std::move(facts->client_software);
      row.reported_speed = std::move(facts->reported_speed);
    }
  }
  if (request.sort) {
    const auto key = parse_online_sort_key(*request.sort);
    if (!key) return std::unexpected(PageFailure::StaleContinuation);
    std::ranges::stable_sort(rows, [&](const OnlineUserRow& a, const OnlineUserRow& b) {
      return online_user_row_before(a, b, *key, request.descending);
    });
  }
  if (request.filter) {
    std::erase_if(rows, [&](const OnlineUserRow& row) {
      return !registry::matches_wildcard_pattern(row.name, *request.filter);
    });
  }
  OnlineUserPage page;
  page.snapshot = std::move(snapshot);
  page.total = rows.size();
  std::size_t first = 0;
  std::uint64_t skipped = 0;
  if (request.continuation) {
    const std::string& position = request.continuation->position;
    if (request.sort) {
      auto count = read_count(position);
      if (!count) return std::unexpected(PageFailure::StaleContinuation);
      skipped = *count;
      first = static_cast<std::size_t>(std::min<std::uint64_t>(*count, rows.size()));
    } else {
      first = static_cast<std::size_t>(
          std::ranges::upper_bound(rows, position, std::less<>{}, &OnlineUserRow::ordering_key) - rows.begin());
    }
  }
  const std::size_t remaining = rows.size() - first;
  const std::size_t kept = std::min<std::size_t>(remaining, request.limit);
  page.rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(first)),
                   std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(first + kept)));
  if (remaining > request.limit && !page.rows.empty()) {
    page.next_position = request.sort ? std::to_string(skipped + request.limit) : page.rows.back().ordering_key;
  }
  return page;
}

std::expected<OnlineUserPage, PageFailure> list_online_users(const handlers::ManagementBackend& backend,
                                                             const ListRequest& request) {
  const auto& runtime = backend.parts().runtime;
  if (!runtime.registry) return std::unexpected(PageFailure::Unavailable);
  auto& registry = *runtime.registry;
  OnlineRowContext context;
  for (std::uint8_t level = 0; level < context.level_names.size(); ++level) {
    context.level_names[level] = effects::level_display_name(runtime, level);
  }
  context.server_name = runtime.identity ? runtime.identity->name() : runtime.server_name;
  const TerminalLookup lookup = [&registry](std::string_view name_key) -> std::optional<MultiTerminalFacts> {
    auto found = registry.snapshot_session_by_name(name_key);
    if (!found || !*found) return std::nullopt;
    const auto& identity = (*found)->identity();
    return MultiTerminalFacts{identity.client_info, std::string(link_speed_name(identity.link_speed))};
  };
  if (!request.sort) return list_online_users_in_key_order(registry, context, request, lookup);
  auto terminals = registry::page_online_terminals(registry, std::nullopt, kSnapshotTerminals, std::nullopt);
  if (!terminals) return std::unexpected(PageFailure::Unavailable);
  std::string snapshot = std::to_string(terminals->version) + ":0:0";
  if (request.continuation && request.continuation->snapshot != snapshot) {
    return std::unexpected(PageFailure::StaleContinuation);
  }
  auto muzzles = registry::muzzle_states_by_name(registry);
  if (!muzzles) return std::unexpected(PageFailure::Unavailable);
  std::vector<OnlineUserRow> rows;
  rows.reserve(terminals->rows.size());
  build_online_user_row(terminals->rows, *muzzles, context, rows);
  return page_online_rows(std::move(rows), std::move(snapshot), request, lookup);
}

}  // namespace brellix::admin::management
