// Lookup tables of linked servers as the linked-server repository and the
// server listing keep them: entries by host and port, by endpoint (address
// literal first, then host names in list order) and 8-bit values by host.
// Host names compare without regard to ASCII letter case. Pure; the caller
// owns and locks the tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellix::handlers {

std::string ascii_lower_host(std::string_view host);

template <typename Entry>
using HostPortTable = std::map<std::pair<std::string, std::uint16_t>, Entry>;

// Inserts or replaces the entry under the lower-cased host and the port.
template <typename Entry>
void insert_by_host_and_port(HostPortTable<Entry>& table, std::string_view host, std::uint16_t port, Entry entry) {
  table.insert_or_assign({ascii_lower_host(host), port}, std::move(entry));
}

template <typename Entry>
struct EndpointTable {
  // Canonical endpoint text of an address literal -> entry.
  std::map<std::string, Entry> by_endpoint;
  struct Named {
    std::string host;
    std::uint16_t port = 0;
    Entry entry;
  };
  std::vector<Named> by_host;
};

bool hosts_equal(std::string_view a, std::string_view b);

// With a canonical text, the map's entry when it holds one; otherwise the
// first listed entry of the same host (any ASCII case) and port.
template <typename Entry>
std::optional<Entry> find_by_endpoint(const EndpointTable<Entry>& table, std::optional<std::string_view> canonical,
                                      std::string_view host, std::uint16_t port) {
  if (canonical) {
    if (auto hit = table.by_endpoint.find(std::string(*canonical)); hit != table.by_endpoint.end()) return hit->second;
  }
  for (const auto& named : table.by_host) {
    if (named.port == port && hosts_equal(named.host, host)) return named.entry;
  }
  return std::nullopt;
}

using HostValueTable = std::map<std::string, std::uint8_t>;

// The host's value, 255 when the host is absent.
std::uint8_t lookup_by_host(const HostValueTable& table, std::string_view host);

}  // namespace brellix::handlers
