#include "admin/users/user_password_route.h"

#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/users/user_routes.h"
#include "observability/recorders.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/recovery.h"
#include "persistence/accounts/registered_accounts.h"

namespace brellix::admin {

namespace {

using observability::AuditOutcome;

constexpr std::array<FieldSpec, 1> kPasswordFields{{{"password", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kPasswordDocument{"PasswordDocument", kPasswordFields, true};

enum class Stored : std::uint8_t { Ok, NotPermitted, InvalidPassword, UnknownUser, Unavailable };

Stored apply_admin_password(const persistence::MainDatabase& database, const std::array<std::uint8_t, 16>& id,
                            const std::string& password, const std::string& actor) {
  auto level = persistence::read_registered_user_level(database, id);
  if (!level) return Stored::Unavailable;
  if (!*level) return Stored::UnknownUser;
  if (**level > 5 || **level < 0) return Stored::Unavailable;
  if (**level > 4) return Stored::NotPermitted;
  auto stored = password.empty() ? persistence::clear_account_password(database, id, actor)
                                 : persistence::set_account_password(database, id, password, actor);
  if (stored) return Stored::Ok;
  if (stored.error().is(persistence::PersistenceErrorKind::InvalidPassword)) return Stored::InvalidPassword;
  if (stored.error().is(persistence::PersistenceErrorKind::AccountNotFound)) return Stored::UnknownUser;
  return Stored::Unavailable;
}

http::Response result_answer(unsigned status, std::string_view word) {
  return json_response(status, R"({"result":")" + std::string(word) + "\"}");
}

runtime::Awaitable<http::Response> put_users_password(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kPasswordDocument);
  if (!read) {
    response = std::move(read.error());
  } else {
    std::string password = std::move(std::get<std::string>(read->document[0]));
    const auto action = password.empty() ? observability::AuditAction::AdminPasswordClear
                                         : observability::AuditAction::AdminPasswordChange;
    const std::string id_text = http::decoded_param(request, "id").value_or("");
    const auto id = parse_password_user_id(id_text);
    const auto database = state.backend->parts().runtime.database;
    Stored stored = Stored::Unavailable;
    std::string target = id_text;
    if (id && database) {
      auto job = [database, id = *id, password = std::move(password), actor = read->actor]() mutable {
        const Stored result = apply_admin_password(*database, id, password, actor);
        std::fill(password.begin(), password.end(), '\0');
        auto name = persistence::registered_username_by_id(*database, id);
        return std::pair{result, name && *name ? std::optional<std::string>(**name) : std::nullopt};
      };
      auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
      if (ran) {
        stored = ran->first;
        if (ran->second) target = *ran->second;
      }
    }
    if (!id) {
      observability::record_audit_recorded_event(state.recorder, read->actor, action, target, AuditOutcome::Rejected);
      response = error_response(400, "invalid_user_id");
    } else {
      observability::record_audit_recorded_event(state.recorder, read->actor, action, target,
                                                 stored == Stored::Ok            ? AuditOutcome::Success
                                                 : stored == Stored::Unavailable ? AuditOutcome::Failure
                                                                                 : AuditOutcome::Rejected);
      switch (stored) {
        case Stored::Ok: response = result_answer(200, "ok"); break;
        case Stored::NotPermitted: response = result_answer(403, "not_permitted"); break;
        case Stored::InvalidPassword: response = result_answer(400, "invalid_password"); break;
        case Stored::UnknownUser: response = result_answer(404, "unknown_user"); break;
        case Stored::Unavailable: response = error_response(503, "password_change_unavailable"); break;
      }
    }
  }
  co_return response;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_password_user_id(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 32) {
    std::string hyphenated(text.substr(0, 8));
    hyphenated += '-';
    hyphenated += text.substr(8, 4);
    hyphenated += '-';
    hyphenated += text.substr(12, 4);
    hyphenated += '-';
    hyphenated += text.substr(16, 4);
    hyphenated += '-';
    hyphenated += text.substr(20);
    return persistence::parse_uuid_text(hyphenated);
  }
  if (text.size() != 36) return std::nullopt;
  return persistence::parse_uuid_text(text);
}

void add_user_password_route(http::Router& router, const ManagementState& state) {
  router.route("/api/v1/admin/users/{id}/password", "PUT", http::bind_state<put_users_password>(state));
}

}  // namespace brellix::admin
