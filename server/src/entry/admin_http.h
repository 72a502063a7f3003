// The administration listener as the main function serves it until the
// administration core takes over: the two status routes and the shutdown
// route, answered only to loopback peers; the shutdown POST only with an
// Origin equal to the administration origin, so no web page in the
// operator's browser can stop the server.
// The routes are read from any connection task; their callbacks must be
// safe on any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "entry/serve.h"
#include "listener/sockets.h"
#include "runtime/select.h"
#include "runtime/watch.h"

namespace brellix::entry {

inline constexpr std::string_view kListenerStatusPath = "/api/v1/status/zozi-diz-listeners";
inline constexpr std::string_view kWallopStatusPath = "/api/v1/status/unregistered-audit-wallop";

struct AdminRoutes {
  std::function<std::string()> listeners_json;
  std::function<std::string()> wallop_json;
  std::optional<std::string> shutdown_path;
  std::function<void()> request_shutdown;
  std::string origin;  // "http://" + the bound address
};

struct AdminResponse {
  unsigned status = 404;
  std::string body;  // JSON, or empty
};

AdminResponse route_admin_request(const AdminRoutes& routes, std::string_view method, std::string_view target,
                                  std::optional<std::string_view> origin, bool loopback_peer);

// Serves until `stop` turns true (or its sender is gone), then waits for the
// open requests; a failing accept ends it with the Serve error.
runtime::Awaitable<std::expected<void, AdminServerError>> admin_serve_task(listener::Acceptor acceptor,
                                                                          std::shared_ptr<const AdminRoutes> routes,
                                                                          runtime::WatchReceiver<bool> stop);

}  // namespace brellix::entry
