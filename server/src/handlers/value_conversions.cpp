#include "handlers/value_conversions.h"

#include "effects/conversions.h"
#include "encoding/cp932.h"
#include "observability/event_line.h"

namespace brellix::handlers {

std::optional<std::string> local_host_name() { return effects::physical_dns_host_name(); }

bool channel_motd_file_unused(const std::vector<std::string>& channel_names, std::string_view file_name) {
  for (const auto& channel : channel_names) {
    if (file_name == "chmotd." + channel) return false;
  }
  return true;
}

std::vector<std::uint16_t> collect_ports(const std::vector<registry::ListenerEndpoint>& endpoints) {
  std::vector<std::uint16_t> ports;
  ports.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) ports.push_back(endpoint.port);
  return ports;
}

std::vector<std::uint16_t> collect_ports(const std::vector<registry::ListenerEndpoint>& endpoints,
                                         const std::vector<std::uint16_t>& extra, bool append_extra) {
  auto ports = collect_ports(endpoints);
  if (append_extra) ports.insert(ports.end(), extra.begin(), extra.end());
  return ports;
}

OperationStreamEvent operation_log_stream_event(std::uint64_t epoch, std::uint64_t sequence, std::string_view json) {
  return OperationStreamEvent{std::to_string(epoch) + ":" + std::to_string(sequence), std::string(json)};
}

std::optional<std::string> extended_report_row(const std::vector<std::string>& fields) {
  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) row.push_back(' ');
    row += fields[i];
  }
  auto encoded = encoding::encode_cp932(row);
  if (!encoded) {
    observability::write_event_line("BRELLIX_EXTENDED_REPORT_DEGRADED row-not-cp932");
    return std::nullopt;
  }
  return std::move(*encoded);
}

}  // namespace brellix::handlers
