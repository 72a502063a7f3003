// The two kinds of auxiliary listener. The extended-report listener answers
// every connection with the report text and closes it 2 s after the last
// byte (at once on stop). The meta-port listener answers every connection
// with "<IPv4>:<port>\r" naming the server the client should log in to: the
// eligible linked server with strictly more free room than this one, else
// this server.
// Both ports face anyone: a listener serves at most `max_connections` at
// once (a connection beyond is closed at once) and a write gets
// `write_limit`, so that held connections cannot exhaust descriptors.
// One task per listen address; its connection tasks belong to it and end
// with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auxiliary_ports/report_text.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "settings/store/ip_address.h"

namespace brellix::auxiliary_ports {

class ServerReport;

struct ConnectionLimits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds write_limit{10'000};
};

struct ReportListenerInputs {
  settings::SocketEndpoint address;
  std::shared_ptr<const ServerReport> source;
  std::string announced_name;
  std::uint16_t announced_port = 0;
  bool hide_small_or_hub = true;
  runtime::Clock* clock = nullptr;  // outlives the listener
  std::chrono::milliseconds linger{2'000};
  ConnectionLimits limits;
};

// Ends on a bind failure ("BRELLIX_EXTENDED_REPORT_DEGRADED bind address=...")
// or when the stop watch changes or closes.
runtime::Awaitable<void> run_extended_report_listener(ReportListenerInputs inputs, runtime::WatchReceiver<bool> stop);

// One linked server as the redirect sees it.
struct RedirectCandidate {
  std::string host;
  std::int64_t load = 0;
  std::int64_t capacity = 0;
  std::uint16_t port = 0;
  bool eligible[4] = {true, true, true, true};
  bool excluded = false;
};

// The services a meta-port group shares.
struct RedirectServices {
  std::function<runtime::Awaitable<std::vector<RedirectCandidate>>()> candidates;
  // (online terminals, capacity) of this server.
  std::function<std::pair<std::int64_t, std::int64_t>()> own_load;
  // Addresses of a host name in the resolver's order; empty when it fails.
  std::function<runtime::Awaitable<std::vector<settings::IpAddress>>(std::string)> resolve;
};

// The candidate to send the client to: the first with the most headroom,
// strictly more than this server's; none keeps the client here.
std::optional<std::size_t> choose_redirect_candidate(const std::vector<RedirectCandidate>& candidates,
                                                     std::int64_t own_load, std::int64_t own_capacity);

struct MetaListenerInputs {
  settings::SocketEndpoint address;
  std::string advertised_host;
  std::uint16_t advertised_port = 0;
  RedirectServices services;
  runtime::Clock* clock = nullptr;  // outlives the listener
  ConnectionLimits limits;
};

// The reply text for one connection.
runtime::Awaitable<std::string> build_meta_reply(MetaListenerInputs inputs);

// Ends on a bind failure ("BRELLIX_META_PORT_DEGRADED bind address=...")
// or when the stop watch changes or closes.
runtime::Awaitable<void> run_meta_port_listener(MetaListenerInputs inputs, runtime::WatchReceiver<bool> stop);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const settings::SocketEndpoint& endpoint);

}  // namespace brellix::auxiliary_ports
