// Multi-line replies of the "Server" pseudo-user built from the catalogue:
// the statistics report and the debug statistics lines. (The help listings
// live with the protocol texts.) Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings_enums.h"

namespace brellix::channels {

struct ServerStatistics {
  std::string server_name;
  std::string version;
  std::uint64_t uptime_seconds = 0;
  std::uint64_t local_users = 0;
  std::uint64_t local_user_limit = 0;
  std::uint64_t local_files = 0;
  std::uint64_t local_bytes = 0;
  std::uint64_t network_users = 0;
  std::uint64_t network_user_limit = 0;
  std::uint64_t network_files = 0;
  std::uint64_t network_bytes = 0;
  std::uint64_t peak_local_users = 0;
  std::uint64_t peak_network_users = 0;
  std::uint64_t peak_local_files = 0;
  std::uint64_t peak_network_files = 0;
  std::uint64_t peak_local_bytes = 0;
  std::uint64_t peak_network_bytes = 0;
  std::uint64_t connections = 0;
  std::uint64_t transfers = 0;
  std::uint64_t searches = 0;
  std::uint64_t successful_searches = 0;
  std::uint64_t hits = 0;
  std::uint64_t browses = 0;
  std::uint64_t browsed_files = 0;
  std::uint64_t sockets = 0;
  std::uint64_t linked_servers = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in_last_minute = 0;
  std::uint64_t bytes_out_last_minute = 0;
};

// Sixteen report lines and a final ".".
std::vector<std::string> render_server_statistics(const ServerStatistics& figures, settings::ProtocolLocale locale);

struct DebugStatistics {
  std::string address;
  std::array<std::uint64_t, 10> values{};
};
// Thirteen lines: the ten labelled values, the address, "yep" or "nope" for a
// private address prefix, and ":-b".
std::vector<std::string> format_debug_statistics_lines(const DebugStatistics& report);

}  // namespace brellix::channels
