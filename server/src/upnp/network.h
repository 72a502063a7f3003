// The real UPnP transport: SSDP over UDP multicast and plain-HTTP exchanges
// with the gateway through libcurl. Every URL is checked against the local
// gateway rule before a byte is sent; no redirect is followed; one overall
// time-out per exchange and a body limit of kHttpBodyLimit bytes.
// Stateless: each search opens its own socket and each exchange its own
// client, so one transport may be shared by every caller. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "upnp/igd.h"

namespace brellix::upnp {

// The local IPv4 address a UDP socket connected toward `address` port 1900
// gets (no datagram is sent); none on any failure or for a non-IPv4 result.
std::optional<std::uint32_t> local_address_toward(std::uint32_t address);

struct NetworkTimeouts {
  std::chrono::milliseconds search{4000};  // from sending, for all replies
  std::chrono::milliseconds http{8000};    // one whole exchange
};

class NetworkTransport final : public UpnpTransport {
 public:
  explicit NetworkTransport(NetworkTimeouts timeouts = {}) : timeouts_(timeouts) {}
  std::vector<std::string> ssdp_search(const std::string& request) const override;
  std::optional<std::string> fetch_description(const std::string& url) const override;
  std::optional<SoapReply> post_soap(const std::string& control_url, const SoapRequest& request) const override;

 private:
  NetworkTimeouts timeouts_;
};

}  // namespace brellix::upnp
