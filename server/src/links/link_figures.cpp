#include "links/link_figures.h"

#include <algorithm>
#include <tuple>

namespace brellix::links {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace

std::optional<std::vector<LinkedServerFigures>> collect_linked_server_figures(registry::RemoteUserTable& table) {
  auto owners = table.list_link_owners();
  if (!owners) return std::nullopt;
  std::vector<LinkedServerFigures> figures;
  for (const auto& [server, route_id, owner] : *owners) {
    (void)owner;
    const auto reported = table.lookup_link_figures(route_id);
    if (reported.figures_flag == 255) return std::nullopt;
    // A negative figure is a peer's mistake, not a count.
    figures.push_back(LinkedServerFigures{server, route_id, std::max<std::int64_t>(reported.figure_a, 0),
                                          std::max<std::int64_t>(reported.figure_b, 0),
                                          std::max<std::int64_t>(reported.wide_figure, 0),
                                          std::max<std::int64_t>(reported.figure_c, 0)});
  }
  return figures;
}

LinkedFigureTotals sum_linked_server_figures(const std::vector<LinkedServerFigures>& figures) {
  LinkedFigureTotals totals;
  totals.servers = figures.size();
  for (const auto& server : figures) {
    totals.users = saturating_add(totals.users, server.users);
    totals.files = saturating_add(totals.files, server.files);
    totals.bytes = saturating_add(totals.bytes, server.bytes);
    totals.max_users = saturating_add(totals.max_users, server.max_users);
  }
  return totals;
}

}  // namespace brellix::links
