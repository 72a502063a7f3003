// The login compatibility of imported Tolvane accounts: the cryptid login
// switch and its key, which is stored but never answered.
#include "admin/import/tolvane_compat_routes.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/settings/settings_page_values.h"
#include "admin/users/user_routes.h"
#include "observability/recorders.h"
#include "persistence/accounts/tolvane_cryptid.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using observability::AuditAction;
using observability::AuditOutcome;

constexpr std::string_view kTolvanePath = "/api/v1/admin/settings/tolvane-compat";

constexpr std::array<FieldSpec, 2> kTolvaneFields{{
    {"cryptidLoginEnabled", FieldKind::Boolean, Presence::Required},
    {"cryptidKey", FieldKind::Text, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kTolvaneDocument{"TolvaneCompatDocument", kTolvaneFields, false};

http::Response tolvane_status(const persistence::TolvaneCompatStatus& status) {
  return json_response(200, std::string(R"({"cryptidLoginEnabled":)") +
                                (status.cryptid_login_enabled ? "true" : "false") + R"(,"cryptidKeyConfigured":)" +
                                (status.cryptid_key_configured ? "true" : "false") + "}");
}

runtime::Awaitable<http::Response> get_settings_tolvane_compat(SettingsRoutesState state, http::Request request) {
  http::Response response;
  if (!request_actor(request)) {
    response = bare_response(401);
  } else {
    auto job = [database = state.database] { return persistence::read_tolvane_compat_settings(database); };
    auto read = co_await runtime::run_blocking(*state.pool, std::move(job));
    response = read && *read ? tolvane_status(**read) : error_response(503, "tolvane_compat_unavailable");
  }
  co_return response;
}

runtime::Awaitable<http::Response> put_settings_tolvane_compat(SettingsRoutesState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kTolvaneDocument);
  // The key lives only in the document from here on, and is wiped with it.
  if (!request.body.empty()) OPENSSL_cleanse(request.body.data(), request.body.size());
  if (!read) {
    response = std::move(read.error());
  } else {
    std::string key = std::get_if<std::string>(&read->document[1]) ? text_field(read->document, 1) : std::string();
    if (auto* given = std::get_if<std::string>(&read->document[1]); given && !given->empty()) {
      OPENSSL_cleanse(given->data(), given->size());
    }
    const bool with_key = !key.empty();
    auto job = [database = state.database, enabled = bool_field(read->document, 0), key = std::move(key),
                actor = read->actor]() mutable {
      std::optional<std::string_view> given;
      if (!key.empty()) given = key;
      auto written = persistence::write_tolvane_compat_settings(database, enabled, given, actor);
      if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
      return written;
    };
    auto written = co_await runtime::run_blocking(*state.pool, std::move(job));
    const bool ok = written && *written;
    observability::record_audit_recorded_event(state.recorder, read->actor, AuditAction::AdminTolvaneCompatUpdate,
                                               with_key ? "key" : "settings",
                                               ok ? AuditOutcome::Success : AuditOutcome::Failure);
    response = ok ? tolvane_status(**written) : error_response(503, "tolvane_compat_unavailable");
  }
  co_return response;
}

}  // namespace

http::Router tolvane_compat_routes(SettingsRoutesState state) {
  http::Router router;
  router.route(kTolvanePath, "GET", http::bind_state<get_settings_tolvane_compat>(state));
  router.route(kTolvanePath, "PUT", http::bind_state<put_settings_tolvane_compat>(state));
  return router;
}

}  // namespace brellix::admin
