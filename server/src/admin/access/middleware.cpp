#include "admin/access/middleware.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

#include "admin/errors.h"
#include "runtime/timer.h"
#include "support/crypto.h"

namespace brellix::admin {
namespace {

enum class Classification : std::uint8_t { Pass, Authenticate };

Classification classify(std::string_view method, std::string_view path) {
  // The serve loop answers a target of no known form before this layer; a
  // path that still does not begin with "/" ("*") is never exempt.
  if (!path.starts_with('/')) return Classification::Authenticate;
  const bool api = path.size() >= 5 && path.starts_with("/api/");
  if ((method == "GET" || method == "HEAD") && !api) return Classification::Pass;
  if (method == "GET" && path == "/api/v1/auth/session") return Classification::Pass;
  if (method == "POST" && path == "/api/v1/auth/login") return Classification::Pass;
  return Classification::Authenticate;
}

bool state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

bool csrf_matches(const http::Headers& headers, const Digest& expected) {
  const auto header = headers.get("x-brellix-csrf");
  if (!header || !http::is_visible_header_text(*header)) return false;
  const auto decoded = decode_session_token(*header);
  return decoded && support::constant_time_equal(support::ByteView(decoded->data(), decoded->size()),
                                                 support::ByteView(expected.data(), expected.size()));
}

runtime::Awaitable<http::Response> run_middleware(std::shared_ptr<const AdminAuthState> state, http::Handler next,
                                                  http::Request request) {
  const bool secure = request.connection.secure;
  request.extensions.insert(SecureTransport{secure});
  std::optional<std::vector<std::string>> hosts;
  if (secure) hosts = read_admin_https_hosts(*state->hosts);
  http::Response response;
  if (classify(request.method, request.path()) == Classification::Pass) {
    auto passed = next(std::move(request));
    response = co_await std::move(passed);
  } else {
    auto authenticating = authenticate_admin_request(state, request_peer(request),
                                                     find_admin_session_cookie(request.headers), request_host(request));
    auto outcome = co_await std::move(authenticating);
    if (!outcome) {
      response = outcome.error() == AuthFailure::Unavailable ? admin_authentication_unavailable_response()
                                                             : admin_authentication_required_response();
    } else {
      bool allowed = true;
      if (state_changing(request.method)) {
        allowed = check_request_origin(request.headers, read_access_bound_address(*state->access), hosts) &&
                  (!outcome->csrf || csrf_matches(request.headers, *outcome->csrf));
      } else if (is_websocket_upgrade(request.method, request.headers)) {
        allowed = check_request_origin(request.headers, read_access_bound_address(*state->access), hosts);
      }
      if (!allowed) {
        response = admin_forbidden_response();
      } else {
        request.extensions.insert(std::move(outcome->admin));
        request.extensions.insert(outcome->lease);
        AuthLease lease = outcome->lease;
        auto handled = next(std::move(request));
        http::Response inner = co_await std::move(handled);
        response = wrap_event_stream_with_lease(std::move(inner), std::move(lease));
      }
    }
  }
  co_return response;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  if (error != std::errc() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The lease-bound body of an event stream.
class LeaseCheckedEventStream final : public http::BodyStream {
 public:
  LeaseCheckedEventStream(std::shared_ptr<http::BodyStream> inner, AuthLease lease)
      : inner_(std::move(inner)), lease_(std::move(lease)) {}

  runtime::Awaitable<std::optional<std::string>> next() override {
    std::optional<std::string> passed;
    const bool session = lease_.kind == AuthLease::Kind::Session;
    runtime::Clock& clock = *lease_.auth->clock;
    if (admin_access_still_permitted(lease_)) {
      std::optional<std::string> piece;
      if (session) {
        // The session's end ends the wait as well.
        auto pulling = inner_->next();
        auto limited = runtime::with_deadline(clock, lease_.state->expiry, std::move(pulling));
        auto got = co_await std::move(limited);
        if (got) piece = std::move(*got);
      } else {
        auto pulling = inner_->next();
        piece = co_await std::move(pulling);
      }
      bool pass = piece.has_value() && admin_access_still_permitted(lease_);
      const bool stale = session && (!admin_access_still_permitted_now(lease_) ||
                                     clock.now() - lease_.check_time >= lease_.auth->recheck_interval);
      if (pass && stale) {
        auto checking = recheck_lease_credentials(lease_);
        auto checked = co_await std::move(checking);
        pass = checked.has_value() && admin_access_still_permitted_now(lease_);
        if (pass) lease_.check_time = clock.now();
      }
      if (pass) passed = std::move(piece);
    }
    co_return passed;
  }

 private:
  std::shared_ptr<http::BodyStream> inner_;
  AuthLease lease_;
};

}  // namespace

std::shared_ptr<http::BodyStream> lease_checked_event_stream(std::shared_ptr<http::BodyStream> inner, AuthLease lease) {
  return std::make_shared<LeaseCheckedEventStream>(std::move(inner), std::move(lease));
}

http::Response wrap_event_stream_with_lease(http::Response response, AuthLease lease) {
  const auto type = response.headers.get("Content-Type");
  const bool events = type && http::is_visible_header_text(*type) && type->size() >= 17 &&
                      type->starts_with("text/event-stream");
  if (events && response.stream) response.stream = lease_checked_event_stream(std::move(response.stream), std::move(lease));
  return response;
}

http::Handler admin_auth_middleware(std::shared_ptr<const AdminAuthState> state, http::Handler next) {
  return [state = std::move(state), next = std::move(next)](http::Request request) {
    return run_middleware(state, next, std::move(request));
  };
}

std::optional<Endpoint> request_peer(const http::Request& request) { return request.connection.peer; }

std::optional<std::string> request_host(const http::Request& request) {
  const auto host = request.headers.get("Host");
  if (!host || !http::is_visible_header_text(*host)) return std::nullopt;
  return std::string(*host);
}

bool check_request_origin(const http::Headers& headers, const Endpoint& bound,
                          const std::optional<std::vector<std::string>>& hosts) {
  const auto origin = headers.get("Origin");
  if (!origin || !http::is_visible_header_text(*origin)) return false;
  const std::string_view text = *origin;
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  const std::string_view scheme = text.substr(0, separator);
  const std::string_view expected = hosts ? "https" : "http";
  if (!http::equal_ignoring_ascii_case(scheme, expected)) return false;
  std::string_view authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return false;
  std::string_view host_port = authority;
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);
  std::string_view host = host_port;
  std::optional<std::uint16_t> port;
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    host = host_port.substr(0, close + 1);
    const auto rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      if (rest.size() > 1) {
        port = parse_port(rest.substr(1));
        if (!port) return false;
      }
    }
  } else if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    if (colon + 1 < host_port.size()) {
      port = parse_port(host_port.substr(colon + 1));
      if (!port) return false;
    }
  }
  if (host.empty()) return false;
  if (hosts) {
    for (const auto& name : *hosts) {
      if (http::equal_ignoring_ascii_case(name, host)) return true;
    }
  }
  if (port.value_or(hosts ? 443 : 80) != bound.port()) return false;
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  if (!bound.address().is_unspecified()) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(bare), error);
    return !error && address.is_v4() == bound.address().is_v4() && address == bound.address();
  }
  const auto host_header = headers.get("Host");
  if (!host_header || !http::is_visible_header_text(*host_header)) return false;
  return http::equal_ignoring_ascii_case(*host_header, authority);
}

bool is_websocket_upgrade(std::string_view method, const http::Headers& headers) {
  if (method == "CONNECT") return true;
  // Read as a list, as the upgrade itself reads it: every Upgrade field,
  // each a comma-separated list of protocols with optional versions. A field
  // that is no visible text counts as an upgrade, so that no reading of it
  // passes unchecked.
  for (std::string_view field : headers.all("Upgrade")) {
    if (!http::is_visible_header_text(field)) return true;
    while (!field.empty()) {
      const auto comma = field.find(',');
      std::string_view token = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
      token = token.substr(0, token.find('/'));
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (http::equal_ignoring_ascii_case(token, "websocket")) return true;
    }
  }
  return false;
}

}  // namespace brellix::admin
