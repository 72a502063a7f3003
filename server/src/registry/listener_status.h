// How each client listener endpoint is doing, for the administration's
// listener status, and the filter that picks endpoints a new listener
// setting no longer names. Reads the caller's table; takes no lock of its
// own (the accept health byte is read without one).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "registry/keyed_hash.h"
#include "registry/peer_address.h"

namespace brellix::registry {

struct ListenerEndpoint {
  std::uint16_t port = 0;
  PeerAddress address;  // an IPv4 address and its IPv4-mapped form differ
  friend bool operator==(const ListenerEndpoint&, const ListenerEndpoint&) = default;
};

struct ListenerEndpointHash {
  KeyedHash hash;
  std::size_t operator()(const ListenerEndpoint& endpoint) const;
};

namespace listener_runtime {
struct Bound {};
// 0 accepting, 1 retrying, 2 accepting failed, 3 stopped.
struct Serving {
  std::shared_ptr<std::atomic<std::uint8_t>> accept_health;
};
struct Stopped {};
struct Failed {
  std::string error_id;
};
}  // namespace listener_runtime

using ListenerRuntime =
    std::variant<listener_runtime::Bound, listener_runtime::Serving, listener_runtime::Stopped, listener_runtime::Failed>;
using ListenerRuntimeTable = std::unordered_map<ListenerEndpoint, ListenerRuntime, ListenerEndpointHash>;
using ListenerEndpointSet = std::unordered_set<ListenerEndpoint, ListenerEndpointHash>;

struct ListenerEndpointStatus {
  std::optional<std::string> error_id;
  ListenerEndpoint endpoint;
  std::uint8_t state = 0;  // 0 listening, 1 retrying, 2 stopped, 3 error
};

// "listening", "retrying", "stopped", "error".
std::string_view listener_state_word(std::uint8_t state);

std::optional<ListenerEndpointStatus> lookup_listener_endpoint_status(const ListenerRuntimeTable& table,
                                                                      const ListenerEndpoint& endpoint);
bool endpoint_not_in_set(const ListenerEndpointSet& set, const ListenerEndpoint& endpoint);

}  // namespace brellix::registry
