// Conversions whose output other subsystems write to files, logs or peers:
// the host's DNS name for the configuration import, whether a channel MOTD
// file is unused, the ports of listener endpoints, an operation-log stream
// event and a row of the extended report.
// Pure functions unless noted; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/listener_status.h"

namespace brellix::handlers {

// The host's DNS name with printable characters only; none when it cannot
// be read.
std::optional<std::string> local_host_name();

// True when no channel's MOTD file ("chmotd." and its name) is `file_name`.
bool channel_motd_file_unused(const std::vector<std::string>& channel_names, std::string_view file_name);

// The port of each endpoint, in order; with `append_extra`, `extra` after them.
std::vector<std::uint16_t> collect_ports(const std::vector<registry::ListenerEndpoint>& endpoints);
std::vector<std::uint16_t> collect_ports(const std::vector<registry::ListenerEndpoint>& endpoints,
                                         const std::vector<std::uint16_t>& extra, bool append_extra);

struct OperationStreamEvent {
  std::string id;  // "{epoch}:{sequence}"
  std::string json;
};
OperationStreamEvent operation_log_stream_event(std::uint64_t epoch, std::uint64_t sequence, std::string_view json);

// The seven fields joined by single spaces, in CP932; none (with
// "BRELLIX_EXTENDED_REPORT_DEGRADED row-not-cp932") when CP932 lacks a
// character.
std::optional<std::string> extended_report_row(const std::vector<std::string>& fields);

}  // namespace brellix::handlers
