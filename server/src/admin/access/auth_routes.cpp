#include "admin/access/auth_routes.h"

#include <openssl/crypto.h>

#include "admin/access/middleware.h"
#include "admin/errors.h"
#include "persistence/accounts/account_names.h"
#include "runtime/timer.h"
#include "settings/json_text.h"
#include "settings/store/admin_access.h"

namespace brellix::admin {
namespace {

constexpr documents::FieldSpec kLoginFields[] = {
    {"username", documents::FieldKind::Text, documents::Presence::Required},
    {"password", documents::FieldKind::Text, documents::Presence::Required},
};
constexpr documents::DocumentSpec kLoginRequest{"AdminLoginRequest", kLoginFields, true};

// The number of the Elite level, which every administrator acts as.
constexpr std::uint8_t kAdminLevel = 4;

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

http::Response session_answer(const AdminSessionDocument& document) {
  return json_response(200, write_admin_session_document(document));
}

// The answer to an attempt whose turn is too far away: when to come back,
// in whole seconds, in the header and in the body.
http::Response login_turn_too_far_response(std::chrono::nanoseconds wait) {
  const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  http::Response response =
      json_response(429, R"({"error":"admin_login_busy","retryAfter":)" + std::to_string(seconds) + "}");
  response.headers.add("Retry-After", std::to_string(seconds));
  return response;
}

runtime::Awaitable<http::Response> post_auth_login(std::shared_ptr<const AdminAuthState> state,
                                                   http::Request request) {
  http::Response response = admin_authentication_unavailable_response();
  auto body = read_admin_login_request(request.headers, request.body);
  wipe(request.body);
  const auto* transport = request.extensions.get<SecureTransport>();
  const bool secure = transport == nullptr || transport->secure;
  const auto peer = request_peer(request);
  const AdminAccessValues values = state->access->read();
  std::optional<std::vector<std::string>> hosts;
  if (transport != nullptr && transport->secure) hosts = read_admin_https_hosts(*state->hosts);
  if (!body) {
    response = body.error().answer();
  } else if (!peer || !peer_allowed_by_exposure(values.exposure, peer->address()) || !values.password_configured ||
             !check_request_origin(request.headers, values.bound, hosts)) {
    response = admin_forbidden_response();
  } else {
    const std::string key = login_attempt_key(peer->address());
    // Past the failures that set the pace, the attempt waits for its turn
    // before it counts against its address.
    const auto turn = features::take_admin_login_turn(*state->limiter, state->clock->now());
    auto admission = features::LoginAdmission::Unavailable;  // the answer set stands
    if (turn.busy) {
      response = login_turn_too_far_response(turn.wait);
    } else if (!turn.unavailable) {
      if (turn.wait > std::chrono::nanoseconds::zero()) {
        auto pausing = runtime::sleep_for(*state->clock, turn.wait);
        co_await std::move(pausing);
      }
      admission = features::admit_admin_login_attempt(*state->limiter, key, state->clock->now());
    }
    if (admission == features::LoginAdmission::Refused) {
      response = admin_authentication_required_response();
    } else if (admission == features::LoginAdmission::Admitted) {
      auto waiting = state->login_slots.acquire();
      auto slot = co_await std::move(waiting);
      if (slot) {
        auto job = [database = state->database, username = body->username, password = body->password]() mutable {
          auto verified = settings::verify_admin_login(database, username, password);
          wipe(password);
          return verified;
        };
        wipe(body->password);
        auto verified = co_await runtime::run_blocking(*state->blocking, std::move(job));
        slot->release();
        if (verified && *verified && !**verified) {
          // A poisoned count of failures answers the next attempt as
          // unavailable; this answer stays the same.
          (void)features::note_admin_login_failure(*state->limiter, state->clock->now());
          response = admin_authentication_required_response();
        } else if (verified && *verified) {
          const auto& credential = ***verified;
          if (!features::clear_admin_login_attempts(*state->limiter, key)) {
            auto created = create_admin_session(*state->sessions, state->clock->now(), credential.username,
                                                credential_fingerprint(credential.password_hash));
            if (created) {
              auto cookie = session_cookie_header(created->token, state->sessions->lifetime().count(), secure);
              if (cookie) {
                response = session_answer(
                    AdminSessionDocument{true, false, credential.username, kAdminLevel, created->csrf, true});
                response.headers.add("Set-Cookie", std::move(*cookie));
              }
            }
          }
        }
      }
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> get_auth_session(std::shared_ptr<const AdminAuthState> state,
                                                    http::Request request) {
  http::Response response = admin_authentication_required_response();
  const AdminAccessValues values = state->access->read();
  const auto peer = request_peer(request);
  if (peer && peer_allowed_by_exposure(values.exposure, peer->address())) {
    auto authenticating =
        authenticate_admin_request(state, peer, find_admin_session_cookie(request.headers), request_host(request));
    auto outcome = co_await std::move(authenticating);
    if (outcome) {
      const bool session = outcome->session_key.has_value();
      response = session_answer(AdminSessionDocument{
          true, !session, outcome->admin.username, kAdminLevel,
          outcome->csrf ? std::optional<std::string>(hex_encode_token(*outcome->csrf)) : std::nullopt,
          values.password_configured});
    } else if (outcome.error() == AuthFailure::Unavailable) {
      response = admin_authentication_unavailable_response();
    } else {
      response = session_answer(
          AdminSessionDocument{false, false, std::nullopt, std::nullopt, std::nullopt, values.password_configured});
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> post_auth_logout(std::shared_ptr<const AdminAuthState> state,
                                                    http::Request request) {
  http::Response response;
  auto authenticating = authenticate_admin_request(state, request_peer(request),
                                                   find_admin_session_cookie(request.headers), request_host(request));
  auto outcome = co_await std::move(authenticating);
  if (!outcome) {
    response = outcome.error() == AuthFailure::Unavailable ? admin_authentication_unavailable_response()
                                                           : admin_authentication_required_response();
  } else if (outcome->session_key && remove_admin_session(*state->sessions, *outcome->session_key)) {
    response = admin_authentication_unavailable_response();
  } else {
    response.status = 204;
    response.headers.add("Set-Cookie", std::string(kClearSessionCookie));
  }
  co_return response;
}

}  // namespace

std::expected<AdminLoginRequest, documents::RequestRejection> read_admin_login_request(const http::Headers& headers,
                                                                                      std::string_view body) {
  auto read = documents::read_json_document(headers, body, kLoginRequest);
  if (!read) return std::unexpected(std::move(read.error()));
  return AdminLoginRequest{std::get<std::string>((*read)[0]), std::get<std::string>((*read)[1])};
}

std::string write_admin_session_document(const AdminSessionDocument& document) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("authenticated");
  writer.bool_value(document.authenticated);
  writer.key("bypass");
  writer.bool_value(document.bypass);
  writer.key("username");
  if (document.username) writer.string_value(*document.username);
  else writer.null_value();
  writer.key("level");
  if (document.level) writer.unsigned_value(*document.level);
  else writer.null_value();
  writer.key("csrfToken");
  if (document.csrf_token) writer.string_value(*document.csrf_token);
  else writer.null_value();
  writer.key("passwordRequired");
  writer.bool_value(document.password_required);
  writer.end_object();
  return writer.take();
}

std::string login_attempt_key(const boost::asio::ip::address& address) {
  return persistence::canonical_peer_address_text(unmapped(address).to_string());
}

http::Router register_auth_routes(std::shared_ptr<const AdminAuthState> state) {
  http::Router router;
  router.route("/api/v1/auth/login", "POST", http::bind_state<post_auth_login>(state), kAuthBodyLimit);
  router.route("/api/v1/auth/session", "GET", http::bind_state<get_auth_session>(state), kAuthBodyLimit);
  router.route("/api/v1/auth/logout", "POST", http::bind_state<post_auth_logout>(state), kAuthBodyLimit);
  return router;
}

}  // namespace brellix::admin
