#include "admin/users/online_page.h"

#include <algorithm>
#include <charconv>

#include "admin/management/row_documents.h"
#include "admin/users/terminal_address.h"
#include "features/command/level_names.h"
#include "registry/online_users.h"
#include "registry/session_key.h"
#include "registry/session_registry.h"

namespace brellix::admin {

namespace {

std::optional<std::uint64_t> read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t count = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

// The rows of the users taken, one per user in the order taken; a user
// with several terminals shows its standing terminal's software and speed.
std::vector<OnlineUserRow> page_rows(const registry::OnlineUserGroupPage& users, const OnlineRowContext& context,
                                     const TerminalLookup& lookup) {
  std::vector<OnlineUserRow> rows;
  build_online_user_row(users.rows, users.share_counts, users.muzzled, context, rows);
  rows = merge_terminal_rows(std::move(rows));
  for (auto& row : rows) {
    if (row.terminal_count < 2) continue;
    const std::string_view key = std::string_view(row.ordering_key).substr(0, row.ordering_key.find('\0'));
    if (auto facts = lookup(key)) {
      row.client_software = std::move(facts->client_software);
      row.reported_speed = std::move(facts->reported_speed);
    }
  }
  return rows;
}

// The list's own order needs no row to sort or cut: the registry picks the
// page's users and only their rows are made.
std::expected<OnlineUserPage, PageFailure> list_online_users_in_key_order(registry::SessionRegistry& registry,
                                                                          const OnlineRowContext& context,
                                                                          const ListRequest& request,
                                                                          const TerminalLookup& lookup) {
  std::optional<std::string> after;
  if (request.continuation) after = request.continuation->position;
  auto users = registry::page_online_users(registry, after, request.limit, request.filter);
  if (!users) return std::unexpected(PageFailure::Unavailable);
  std::string snapshot = std::to_string(users->version) + ":0:0";
  if (request.continuation && request.continuation->snapshot != snapshot) {
    return std::unexpected(PageFailure::StaleContinuation);
  }
  OnlineUserPage page;
  page.snapshot = std::move(snapshot);
  page.total = users->total;
  page.rows = page_rows(*users, context, lookup);
  if (users->more) page.next_position = page.rows.back().ordering_key;
  return page;
}

// The positions (into the matching users, in key order) of the users shown
// at `first` and after, at most `kept` of them: `keys[i]` is user i's sort
// key, equal keys stay in key order in both directions. Only the page's
// users are put in order.
template <typename Key>
std::vector<std::size_t> select_sorted(std::vector<Key> keys, std::size_t first, std::size_t kept, bool descending) {
  std::vector<std::pair<Key, std::size_t>> entries;
  entries.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) entries.emplace_back(std::move(keys[i]), i);
  const auto before = [descending](const std::pair<Key, std::size_t>& a, const std::pair<Key, std::size_t>& b) {
    if (a.first < b.first) return !descending;
    if (b.first < a.first) return descending;
    return a.second < b.second;
  };
  const auto start = entries.begin() + static_cast<std::ptrdiff_t>(first);
  if (first > 0 && first < entries.size()) std::nth_element(entries.begin(), start, entries.end(), before);
  std::partial_sort(start, start + static_cast<std::ptrdiff_t>(kept), entries.end(), before);
  std::vector<std::size_t> positions;
  positions.reserve(kept);
  for (auto it = start; it != start + static_cast<std::ptrdiff_t>(kept); ++it) positions.push_back(it->second);
  return positions;
}

// A sorted order's page: each matching user gets its sort key once, from
// its first terminal (or, for the software and speed of a user with
// several terminals, from its standing terminal, as the row shows them);
// only the page's users become rows.
std::expected<OnlineUserPage, PageFailure> list_online_users_sorted(registry::SessionRegistry& registry,
                                                                     const OnlineRowContext& context,
                                                                     const ListRequest& request,
                                                                     const TerminalLookup& lookup) {
  auto groups = registry::group_online_users(registry, request.filter);
  if (!groups) return std::unexpected(PageFailure::Unavailable);
  std::string snapshot = std::to_string(groups->version) + ":0:0";
  if (request.continuation && request.continuation->snapshot != snapshot) {
    return std::unexpected(PageFailure::StaleContinuation);
  }
  const auto key = parse_online_sort_key(*request.sort);
  if (!key) return std::unexpected(PageFailure::StaleContinuation);
  std::uint64_t skipped = 0;
  if (request.continuation) {
    auto count = read_count(request.continuation->position);
    if (!count) return std::unexpected(PageFailure::StaleContinuation);
    skipped = *count;
  }
  const auto& terminals = groups->terminals;
  const auto& heads = groups->heads;
  const std::size_t users = heads.size();
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(skipped, users));
  const std::size_t kept = std::min<std::size_t>(users - first, request.limit);
  const bool descending = request.descending;
  const auto summary_of = [&](std::size_t user) -> const registry::SessionSummary& {
    return *terminals[heads[user]].summary;
  };
  const auto& ends = groups->ends;
  const auto several = [&](std::size_t user) { return ends[user] - heads[user] > 1; };
  // The standing terminals of the users with several, for software and speed.
  const auto standing_facts = [&]() -> std::optional<std::vector<std::optional<registry::StandingTerminalFacts>>> {
    std::vector<std::string_view> names;
    std::vector<std::size_t> owners;
    for (std::size_t user = 0; user < users; ++user) {
      if (!several(user)) continue;
      names.push_back(terminals[heads[user]].user_key);
      owners.push_back(user);
    }
    auto facts = registry::standing_terminal_facts(registry, names);
    if (!facts) return std::nullopt;
    std::vector<std::optional<registry::StandingTerminalFacts>> by_user(users);
    for (std::size_t i = 0; i < owners.size(); ++i) by_user[owners[i]] = std::move((*facts)[i]);
    return by_user;
  };

  std::vector<std::size_t> positions;
  switch (*key) {
    case OnlineSortKey::Name:
    case OnlineSortKey::Server:
      // Every row shows this server's name, so that order is the key order.
      for (std::size_t i = first; i < first + kept; ++i) {
        positions.push_back(descending && *key == OnlineSortKey::Name ? users - 1 - i : i);
      }
      break;
    case OnlineSortKey::Level: {
      std::vector<std::uint8_t> keys(users);
      for (std::size_t user = 0; user < users; ++user) keys[user] = summary_of(user).level;
      positions = select_sorted(std::move(keys), first, kept, descending);
      break;
    }
    case OnlineSortKey::Shared: {
      auto counts = registry::first_terminal_share_counts(registry, *groups);
      if (!counts) return std::unexpected(PageFailure::Unavailable);
      positions = select_sorted(std::move(*counts), first, kept, descending);
      break;
    }
    case OnlineSortKey::Speed:
    case OnlineSortKey::Software: {
      auto facts = standing_facts();
      if (!facts) return std::unexpected(PageFailure::Unavailable);
      std::vector<std::string_view> keys(users);
      for (std::size_t user = 0; user < users; ++user) {
        const auto& standing = (*facts)[user];
        if (*key == OnlineSortKey::Speed) {
          keys[user] = link_speed_name(standing ? standing->link_speed : summary_of(user).link_speed);
        } else {
          keys[user] = standing ? std::string_view(standing->client_info) : summary_of(user).client_info.view();
        }
      }
      positions = select_sorted(std::move(keys), first, kept, descending);
      break;
    }
    case OnlineSortKey::Ip: {
      // A missing address orders before every address.
      std::vector<std::optional<std::string>> keys(users);
      for (std::size_t user = 0; user < users; ++user) {
        const std::size_t head = heads[user];
        keys[user] = terminal_address_text(terminals[head].summary->peer_address);
        for (std::size_t i = head + 1; i < ends[user]; ++i) {
          add_terminal_address(keys[user], terminal_address_text(terminals[i].summary->peer_address));
        }
      }
      positions = select_sorted(std::move(keys), first, kept, descending);
      break;
    }
  }
  std::vector<std::size_t> shown;
  shown.reserve(positions.size());
  for (const std::size_t position : positions) shown.push_back(heads[position]);
  auto users_shown = registry::take_online_users(registry, *groups, shown);
  if (!users_shown) return std::unexpected(PageFailure::Unavailable);
  OnlineUserPage page;
  page.snapshot = std::move(snapshot);
  page.total = users;
  page.rows = page_rows(*users_shown, context, lookup);
  if (users - first > request.limit && kept > 0) page.next_position = std::to_string(skipped + request.limit);
  return page;
}

}  // namespace

std::expected<OnlineUserPage, PageFailure> list_online_users(const features::ManagementBackend& backend,
                                                             const ListRequest& request) {
  const auto& runtime = backend.parts().runtime;
  if (!runtime.registry) return std::unexpected(PageFailure::Unavailable);
  auto& registry = *runtime.registry;
  OnlineRowContext context;
  for (std::uint8_t level = 0; level < context.level_names.size(); ++level) {
    context.level_names[level] = features::level_display_name(runtime, level);
  }
  context.server_name = runtime.identity ? runtime.identity->name() : runtime.server_name;
  const TerminalLookup lookup = [&registry](std::string_view name_key) -> std::optional<MultiTerminalFacts> {
    auto found = registry.snapshot_session_by_name(name_key);
    if (!found || !*found) return std::nullopt;
    const auto& identity = (*found)->identity();
    return MultiTerminalFacts{identity.client_info.str(), std::string(link_speed_name(identity.link_speed))};
  };
  if (!request.sort) return list_online_users_in_key_order(registry, context, request, lookup);
  return list_online_users_sorted(registry, context, request, lookup);
}

std::string write_online_user_row(const OnlineUserRow& row) {
  RowJson document;
  document["id"] = row.session_id;
  document["name"] = row.name;
  document["levelName"] = row.level_name;
  document["level"] = row.level;
  document["sharedFileCount"] = row.shared_file_count;
  document["clientSoftware"] = row.client_software;
  document["reportedSpeed"] = row.reported_speed;
  document["ipAddress"] = text_or_null(row.ip_address);
  document["serverName"] = row.server_name;
  document["muzzled"] = row.muzzled ? RowJson(*row.muzzled) : RowJson(nullptr);
  document["cloaked"] = row.cloaked;
  document["terminalCount"] = row.terminal_count;
  return dump_row(document);
}

PageJob online_page_job(std::shared_ptr<const features::ManagementBackend> backend) {
  return [backend](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    auto page = list_online_users(*backend, request);
    if (!page) {
      return std::unexpected(page.error() == PageFailure::StaleContinuation ? ListError::ExpiredCursor
                                                                             : ListError::ManagementUnavailable);
    }
    RenderedPage out;
    for (const auto& row : page->rows) out.rows.push_back(write_online_user_row(row));
    out.snapshot = std::move(page->snapshot);
    out.next_position = std::move(page->next_position);
    out.total = page->total;
    return out;
  };
}

}  // namespace brellix::admin
