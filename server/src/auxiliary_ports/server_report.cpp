#include "auxiliary_ports/server_report.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "features/server_admin/statistics_sources.h"
#include "observability/event_line.h"
#include "observability/version.h"
#include "registry/session_registry.h"

namespace brellix::auxiliary_ports {
namespace {

std::int64_t saturate64(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

runtime::Awaitable<std::vector<ReportRecord>> ServerReport::report_records(std::string announced_name,
                                                                           std::uint16_t announced_port) const {
  ReportRecord local;
  local.name = std::move(announced_name);
  local.port = announced_port;
  local.info = std::string(observability::kProductName) + " " + std::string(observability::kProgramVersion);
  if (auto users = inputs_.registry->count_online_users()) local.users = saturate64(*users);
  const auto settings = inputs_.settings ? inputs_.settings() : nullptr;
  local.slots = settings ? saturate64(settings->max_sessions) : 0;
  local.hub = inputs_.hub_mode && inputs_.hub_mode();
  std::optional<features::ShareTotals> totals;
  if (inputs_.statistics) {
    auto reading = inputs_.statistics->read_local_share_totals();
    totals = co_await std::move(reading);
  }
  if (totals) {
    local.files = saturate64(totals->files);
    local.bytes = totals->bytes;
  } else {
    observability::write_event_line("BRELLIX_EXTENDED_REPORT_DEGRADED local-share-totals");
  }
  std::vector<ReportRecord> linked;
  if (inputs_.linked) {
    auto listing = inputs_.linked();
    linked = co_await std::move(listing);
  }
  co_return build_report_records(local, linked);
}

}  // namespace brellix::auxiliary_ports
