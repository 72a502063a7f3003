// The three authentication routes: POST /api/v1/auth/login (exposure,
// password, Origin, attempt window, login slots, then a session and its
// cookie), GET /api/v1/auth/session (who the interface is) and POST
// /api/v1/auth/logout. Their bodies are limited to 4,096 bytes. They write
// no log lines, audit records or operation events.
// The handlers share the `AdminAuthState`; safe on every connection task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "admin/access/auth.h"
#include "admin/documents/reader.h"
#include "admin/http/router.h"

namespace brellix::admin {

inline constexpr std::size_t kAuthBodyLimit = 4096;

struct AdminLoginRequest {
  std::string username;
  std::string password;
};
std::expected<AdminLoginRequest, documents::RequestRejection> read_admin_login_request(const http::Headers& headers,
                                                                                      std::string_view body);

struct AdminSessionDocument {
  bool authenticated = false;
  bool bypass = false;
  std::optional<std::string> username;
  std::optional<std::uint8_t> level;
  std::optional<std::string> csrf_token;
  bool password_required = false;
};
// {"authenticated","bypass","username","level","csrfToken","passwordRequired"}
std::string write_admin_session_document(const AdminSessionDocument& document);

// The peer's key in the login attempt table: its IPv4 address, or the /64 of
// an IPv6 address (an IPv4-mapped address counts as its IPv4 address).
std::string login_attempt_key(const boost::asio::ip::address& address);

http::Router register_auth_routes(std::shared_ptr<const AdminAuthState> state);

}  // namespace brellix::admin
