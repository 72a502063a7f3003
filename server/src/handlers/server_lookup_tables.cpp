#include "handlers/server_lookup_tables.h"

namespace brellix::handlers {

std::string ascii_lower_host(std::string_view host) {
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hosts_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower_host(a) == ascii_lower_host(b);
}

std::uint8_t lookup_by_host(const HostValueTable& table, std::string_view host) {
  auto hit = table.find(ascii_lower_host(host));
  return hit == table.end() ? 255 : hit->second;
}

}  // namespace brellix::handlers
