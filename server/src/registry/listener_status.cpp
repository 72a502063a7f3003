#include "registry/listener_status.h"

#include <cstring>

namespace brellix::registry {

std::size_t ListenerEndpointHash::operator()(const ListenerEndpoint& endpoint) const {
  std::array<std::uint8_t, 19> bytes{};
  std::memcpy(bytes.data(), &endpoint.port, 2);
  bytes[2] = endpoint.address.is_v6 ? 6 : 4;
  std::memcpy(bytes.data() + 3, endpoint.address.bytes.data(), 16);
  return hash(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view listener_state_word(std::uint8_t state) {
  switch (state) {
    case 0:
      return "listening";
    case 1:
      return "retrying";
    case 2:
      return "stopped";
    default:
      return "error";
  }
}

std::optional<ListenerEndpointStatus> lookup_listener_endpoint_status(const ListenerRuntimeTable& table,
                                                                      const ListenerEndpoint& endpoint) {
  if (table.empty()) return std::nullopt;
  auto it = table.find(endpoint);
  if (it == table.end()) return std::nullopt;
  ListenerEndpointStatus status{std::nullopt, endpoint, 0};
  if (auto* serving = std::get_if<listener_runtime::Serving>(&it->second)) {
    std::uint8_t health = serving->accept_health ? serving->accept_health->load(std::memory_order_relaxed) : 0;
    if (health == 1) {
      status.state = 1;
    } else if (health == 2) {
      status.state = 3;
      status.error_id = "OPENNAP_ACCEPT_FAILED";
    } else if (health >= 3) {
      status.state = 2;
    }
  } else if (std::holds_alternative<listener_runtime::Stopped>(it->second)) {
    status.state = 2;
  } else if (auto* failed = std::get_if<listener_runtime::Failed>(&it->second)) {
    status.state = 3;
    status.error_id = failed->error_id;
  }
  return status;
}

bool endpoint_not_in_set(const ListenerEndpointSet& set, const ListenerEndpoint& endpoint) {
  return set.empty() || !set.contains(endpoint);
}

}  // namespace brellix::registry
