// The authentication layer around the whole administration router: records
// the transport facts on every request, lets the web interface and the two
// login entry points through, resolves the principal of every other request,
// checks Origin and CSRF of state-changing requests and the Origin of
// WebSocket upgrades, and hands the handlers `AuthenticatedAdmin` and
// `AuthLease` as request extensions.
// Keeps nothing between requests; safe on every connection task at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/access/auth.h"
#include "admin/http/message.h"

namespace brellix::admin {

http::Handler admin_auth_middleware(std::shared_ptr<const AdminAuthState> state, http::Handler next);

// Whether the request's Origin is this service: the scheme of the transport
// ("https" when `hosts` is given, i.e. on TLS), then a listed host name, or
// the bound port and address (for an unspecified bound address, the Host
// header as written).
bool check_request_origin(const http::Headers& headers, const Endpoint& bound,
                          const std::optional<std::vector<std::string>>& hosts);

bool is_websocket_upgrade(std::string_view method, const http::Headers& headers);

// An answer whose Content-Type begins with "text/event-stream" (exactly so)
// gets its body stream bound to the lease: it ends as soon as the
// administrator may no longer be served, and a session's credential is
// checked again before a frame passes when the last check is two seconds
// old or the stored credentials moved. Every other answer is unchanged.
http::Response wrap_event_stream_with_lease(http::Response response, AuthLease lease);
// The lease-bound form of an event stream's body (what the wrap installs).
std::shared_ptr<http::BodyStream> lease_checked_event_stream(std::shared_ptr<http::BodyStream> inner, AuthLease lease);

// The peer address of a request: its connection's peer.
std::optional<Endpoint> request_peer(const http::Request& request);
// The Host header when every byte is visible ASCII or tab.
std::optional<std::string> request_host(const http::Request& request);

}  // namespace brellix::admin
