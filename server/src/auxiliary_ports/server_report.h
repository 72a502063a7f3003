// The figures of the extended report: this server's record under the
// announced name and port (the product and its version, the users online,
// the session limit, the hub flag and the local share totals) followed by
// the linked servers' records.
// Built once by the start-up code and shared by every report listener; any
// task. The registry, the settings cell and the statistics sources lock for
// themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auxiliary_ports/report_text.h"
#include "runtime/select.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::features {
class ServerStatisticsSources;
}
namespace brellix::registry {
class SessionRegistry;
}

namespace brellix::auxiliary_ports {

struct ServerReportInputs {
  std::shared_ptr<registry::SessionRegistry> registry;
  // The last published settings (the session limit); empty, or none
  // published: a limit of 0.
  std::function<std::shared_ptr<const settings::OpenNapSettings>()> settings;
  std::function<bool()> hub_mode;  // empty: not a hub
  // The local share totals; none: 0 files and bytes, with a degraded line.
  std::shared_ptr<features::ServerStatisticsSources> statistics;
  // The linked servers' records, in their order; empty: none.
  std::function<runtime::Awaitable<std::vector<ReportRecord>>()> linked;
};

class ServerReport {
 public:
  explicit ServerReport(ServerReportInputs inputs) : inputs_(std::move(inputs)) {}

  // Collected afresh for every report.
  runtime::Awaitable<std::vector<ReportRecord>> report_records(std::string announced_name,
                                                               std::uint16_t announced_port) const;

 private:
  ServerReportInputs inputs_;
};

}  // namespace brellix::auxiliary_ports
