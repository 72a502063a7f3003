// The administration service task: owns the administration listener for the
// life of the process, serves the assembled routes on it, stops gracefully
// at shutdown (2 seconds for open requests, then they are cancelled) and, on
// a new requested address, stops the serve, binds the new address (falling
// back to the previous address or to a loopback recovery port) and serves
// again.
// One task, run on a strand; the serve runs as a task of its own that it
// can abort.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "admin/access/access.h"
#include "admin/http/router.h"
#include "admin/serving/listener.h"
#include "listener/sockets.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace brellix::features {
struct AdminCertificateStore;
}

namespace brellix::admin {

inline constexpr std::string_view kAdminRecoveryAdvice =
    "Choose an unused loopback port or stop the process currently using this address.";

struct AdminServiceInputs {
  listener::Acceptor acceptor;
  std::shared_ptr<const http::Router> router;
  http::Handler handler;
  runtime::WatchReceiver<bool> shutdown;
  runtime::WatchReceiver<Endpoint> rebind;  // the requested address
  AdminAccessCells cells;
  std::shared_ptr<features::AdminCertificateStore> https;
  runtime::Clock* clock = nullptr;
  std::chrono::milliseconds grace{2000};
  PeerAddressOverride peer_override;  // tests only
};

struct AdminServiceError {
  enum class Kind : std::uint8_t { Bind, Serve };
  Kind kind = Kind::Serve;
  std::string address;  // Bind: the address that could not be bound
  std::error_code error;
  std::string text;  // Serve: what ended the serve
};

// "127.0.0.1:38080", "[::1]:8080".
std::string format_endpoint(const Endpoint& endpoint);
// 127.0.0.0/8 or ::1 (a mapped address is no loopback bind address).
bool is_loopback_bind_address(const Endpoint& endpoint);

runtime::Awaitable<std::expected<void, AdminServiceError>> run_admin_service(AdminServiceInputs inputs);

}  // namespace brellix::admin
