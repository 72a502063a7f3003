// The dynamic-DNS service client: one request record, the reply, and the
// shared sender that carries requests to the service (blocking HTTPS, or
// offline), with the builders of the common requests, the Basic
// authorization value and the reading of `retry-after`.
// Every transport is stateless between requests and safe to share; `send`
// blocks up to its time-out, so callers run it on the blocking pool and never
// while they hold a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellix::reachability {

inline constexpr std::string_view kUserAgent = "Brellix/1.1.6";
inline constexpr std::size_t kReplyBodyLimit = 16'384;  // a body this long is refused

enum class AddressFamily : std::uint8_t { Ipv4Only, Ipv6Only };
enum class HttpMethod : std::uint8_t { Get, Post, Delete };

struct ServiceRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in order
  std::optional<std::string> body;                          // POST only
  AddressFamily family = AddressFamily::Ipv4Only;
  HttpMethod method = HttpMethod::Get;
};

struct ServiceReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::string body;                          // valid UTF-8, shorter than kReplyBodyLimit
};

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;
  // The reply, or none when no usable reply arrived.
  virtual std::optional<ServiceReply> send(const ServiceRequest& request) const = 0;
  // True for the sender that never contacts the service (switched off by
  // BRELLIX_PELLAR_OFFLINE), whose every request fails as unreachable.
  virtual bool offline() const { return false; }
};

// The service's two origins: the HTTPS root (every request but the IPv6
// ones) and the IPv6-only host; and the domain named in the offline line.
struct ServiceEndpoints {
  std::string root;
  std::string ipv6_root;
  std::string domain;
};

// The built-in origins, or BRELLIX_PELLAR_ROOT and BRELLIX_PELLAR_IPV6_ROOT
// in their place when they begin with "https://" (test settings: a fake
// service), read from the environment at each call.
ServiceEndpoints service_endpoints();

// The real sender: a new libcurl handle per request, one overall time-out
// (10 s in production), no redirect followed, only https, names resolved in
// the request's family, the peer's chain and host name always verified. With
// `ca_file` that file's CAs are the only trust anchors, else the system's.
// Prints "BRELLIX_PELLAR_UNREACHABLE error=..." or
// "BRELLIX_PELLAR_UNREADABLE status=... error=..." when it yields nothing.
class HttpsTransport final : public ServiceTransport {
 public:
  explicit HttpsTransport(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                          std::optional<std::string> ca_file = std::nullopt);
  std::optional<ServiceReply> send(const ServiceRequest& request) const override;

 private:
  std::chrono::milliseconds timeout_;
  std::optional<std::string> ca_file_;
};

// BRELLIX_OUTBOUND_CA_FILE when set and not empty (a test setting), read once.
const std::optional<std::string>& outbound_ca_file();

// Yields no reply at once and writes nothing.
class OfflineTransport final : public ServiceTransport {
 public:
  std::optional<ServiceReply> send(const ServiceRequest&) const override { return std::nullopt; }
  bool offline() const override { return true; }
};

// The port-check rate window shared by every port check of the process: at
// most 10 admitted within 600 seconds. Guarded by its own mutex (a leaf).
class PortCheckWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Drops instants older than 600 s; admits and records `now` when fewer
  // than 10 remain.
  bool try_take_port_check_slot(Instant now);
  // Fills the window to 10 instants of `now`: nothing is admitted for 600 s.
  void fill_port_check_window(Instant now);

 private:
  std::mutex mutex_;
  std::vector<Instant> instants_;
};

// The link's transport handle: the shared transport and the port-check window.
struct PellarLinkHandle {
  std::shared_ptr<const ServiceTransport> transport;
  std::shared_ptr<PortCheckWindow> port_checks;
};

PellarLinkHandle new_pellar_link_handle(std::shared_ptr<const ServiceTransport> transport);

// Offline when BRELLIX_PELLAR_OFFLINE is present with any value (printing
// "BRELLIX_PELLAR_OFFLINE BRELLIX_PELLAR_OFFLINE is set; {domain} is never
// contacted" once), else HTTPS with the outbound CA setting.
PellarLinkHandle make_pellar_link_handle();

// Builders: `User-Agent` first, then the given headers; IPv4 only.
ServiceRequest build_get_request(std::string url, std::vector<std::pair<std::string, std::string>> headers = {});
ServiceRequest build_post_json_request(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                       std::string json_body);
ServiceRequest build_ip_request();
ServiceRequest build_port_check_request(std::uint16_t port);

// "Basic " and the padded base64 of "{email}:{password}". The caller wipes it.
std::string basic_authorization_value(std::string_view email, std::string_view password);
// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode_component(std::string_view text);

// The delay a `retry-after` value asks for, at `now` Unix seconds: a decimal
// count (optional "+"), or an HTTP date (weekday unchecked, zone GMT) minus
// now, 0 when past; none for anything else.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::int64_t now);

// The service's error code of an `ErrorBody` (1 to 40 of a-z and "_"), or none.
std::optional<std::string> parse_error_body(std::string_view body);

}  // namespace brellix::reachability
