#include "admin/settings/settings_admin_access.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "admin/access/auth.h"
#include "admin/errors.h"
#include "admin/settings/settings_frame.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/passwords.h"
#include "settings/json_text.h"
#include "settings/store/family_fingerprint.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using settings::AdminExposure;
using settings::StoredAdminAccessPolicy;

// The exposure words in the order of `AdminExposure`.
constexpr std::array<std::string_view, 3> kExposureWords = {"loopback", "lan", "external"};

constexpr std::array<FieldSpec, 4> kAdminAccessFields = {{
    {"exposure", FieldKind::Word, Presence::Required, kExposureWords},
    {"passwordEnabled", FieldKind::Boolean},
    {"username", FieldKind::Text},
    {"password", FieldKind::Text},
}};

struct AccessPageState {
  AdminAccessPageParts parts;
  runtime::Semaphore mutex;  // one permit: one replacement at a time
};
using SharedState = std::shared_ptr<AccessPageState>;

struct AccessRequest {
  AdminExposure exposure = AdminExposure::Loopback;
  bool password_enabled = false;
  std::string username;
  std::string password;
};

bool https_usable(const AccessPageState& state) { return state.parts.https_usable && state.parts.https_usable(); }

http::Response unavailable() { return error_response(503, "admin_access_settings_unavailable"); }

http::Response access_answer(const StoredAdminAccessPolicy& policy, bool restart_required, bool https_usable) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  write_text_member(writer, "exposure", settings::admin_exposure_text(policy.exposure));
  write_bool_member(writer, "passwordConfigured", policy.password_configured);
  write_bool_member(writer, "restartRequired", restart_required);
  write_bool_member(writer, "httpsUsable", https_usable);
  writer.end_object();
  auto answer = json_response(200, writer.take());
  answer.headers.add("ETag", etag_value(admin_access_fingerprint(policy)));
  return answer;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The stored policy and its derived access, or the refusal.
struct Replaced {
  StoredAdminAccessPolicy policy;
  settings::EffectiveAdminAccess effective;
};
using ReplaceOutcome = std::variant<Replaced, http::Response>;

// Steps 2 to 5 of a replacement: read, compare, check, hash and store.
ReplaceOutcome replace_access(const persistence::MainDatabase& database, AccessRequest& request, std::uint64_t expected,
                              const std::string& actor) {
  auto policy = settings::read_admin_access_policy(database);
  StoredAdminAccessPolicy current;
  if (policy) {
    current = *policy;
  } else if (!policy.error().is_no_row()) {
    return unavailable();
  }
  auto credential = settings::read_admin_credentials(database);
  if (!credential) return unavailable();
  if (expected != admin_access_fingerprint(current)) return error_response(412, "revision_conflict");

  const auto& name = request.username;
  const auto& password = request.password;
  if (has_control_character(name) || (!name.empty() && !persistence::validate_account_name(name, true))) {
    return error_response(400, "admin_username_invalid");
  }
  if (!password.empty() && !persistence::is_acceptable_admin_password(password)) {
    return error_response(400, "admin_password_invalid");
  }
  if (!password.empty() && name.empty()) return error_response(400, "admin_username_required");
  const bool keeps_credential = *credential && (name.empty() || name == (*credential)->username);
  if (request.password_enabled && password.empty() && !keeps_credential) {
    return error_response(400, "admin_password_required");
  }
  if (request.exposure != AdminExposure::Loopback && !request.password_enabled) {
    return error_response(400, "external_admin_password_required");
  }
  std::optional<settings::StoredAdminCredential> replacement;
  if (!password.empty()) {
    auto prepared = persistence::prepare_admin_credential(name, password);
    if (!prepared) {
      if (prepared.error().kind == persistence::PersistenceErrorKind::InvalidAccountInput) {
        return error_response(400, "admin_username_invalid");
      }
      if (prepared.error().kind == persistence::PersistenceErrorKind::InvalidPassword) {
        return error_response(400, "admin_password_invalid");
      }
      return unavailable();
    }
    replacement = settings::StoredAdminCredential{std::move(prepared->username), std::move(prepared->password_hash)};
  }
  const StoredAdminAccessPolicy stored{request.password_enabled, request.exposure};
  if (!settings::replace_admin_credentials(database, stored, std::move(replacement), actor)) return unavailable();
  auto effective = settings::derive_admin_access_policy(database, stored);
  if (!effective) return unavailable();
  return Replaced{stored, *effective};
}

runtime::Awaitable<http::Response> get_admin_access(SharedState state, http::Request request) {
  http::Response answer;
  if (request.extensions.get<AuthenticatedAdmin>() == nullptr) {
    answer = settings_unauthenticated_response();
  } else {
    auto job = [database = state->parts.database] { return settings::read_admin_access_policy(database); };
    auto read = co_await runtime::run_blocking(*state->parts.pool, std::move(job));
    if (read && *read) {
      answer = access_answer(**read, false, https_usable(*state));
    } else if (read && read->error().is_no_row()) {
      answer = access_answer(StoredAdminAccessPolicy{}, false, https_usable(*state));
    } else {
      answer = unavailable();
    }
  }
  co_return answer;
}

runtime::Awaitable<http::Response> put_admin_access(SharedState state, http::Request request) {
  http::Response answer;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto read = documents::read_json_document(request.headers, request.body, kAdminAccessSettingsDocument);
  persistence::wipe_secret(request.body);  // it carried the password in clear
  std::optional<AccessRequest> access;
  if (read) {
    auto& values = *read;
    const auto exposure = static_cast<AdminExposure>(std::get<std::uint64_t>(values[0]));
    access = AccessRequest{exposure, std::get<bool>(values[1]), std::move(std::get<std::string>(values[2])),
                           std::move(std::get<std::string>(values[3]))};
    persistence::wipe_secret(std::get<std::string>(values[3]));
  }
  const auto expected = parse_if_match_revision(request.headers);
  if (admin == nullptr) {
    answer = settings_unauthenticated_response();
  } else if (!read) {
    answer = read.error().answer();
  } else if (!expected) {
    answer = error_response(428, "if_match_required");
  } else {
    auto permit = co_await state->mutex.acquire();
    if (!permit) {
      answer = unavailable();
    } else {
      auto job = [database = state->parts.database, request = std::move(*access), revision = *expected,
                  actor = settings_actor(*admin)]() mutable {
        auto outcome = replace_access(database, request, revision, actor);
        persistence::wipe_secret(request.password);
        return outcome;
      };
      auto outcome = co_await runtime::run_blocking(*state->parts.pool, std::move(job));
      if (!outcome) {
        answer = unavailable();
      } else if (auto* replaced = std::get_if<Replaced>(&*outcome)) {
        if (state->parts.apply_change) state->parts.apply_change(replaced->effective);
        answer = access_answer(replaced->policy, !state->parts.apply_change, https_usable(*state));
      } else {
        answer = std::move(std::get<http::Response>(*outcome));
      }
    }
  }
  if (access) persistence::wipe_secret(access->password);
  co_return answer;
}

}  // namespace

const documents::DocumentSpec kAdminAccessSettingsDocument{"AdminAccessSettingsDocument", kAdminAccessFields, true};

std::uint64_t admin_access_fingerprint(const StoredAdminAccessPolicy& policy) {
  return settings::family_document_fingerprint(
      nlohmann::json{{"exposure", settings::admin_exposure_text(policy.exposure)},
                     {"passwordConfigured", policy.password_configured}});
}

http::Router admin_access_settings_routes(AdminAccessPageParts parts) {
  auto mutex = runtime::Semaphore::create(1);
  auto state = std::make_shared<AccessPageState>(AccessPageState{std::move(parts), std::move(*mutex)});
  http::Router router;
  router.route(kAdminAccessSettingsPath, "GET", http::bind_state<get_admin_access>(state));
  router.route(kAdminAccessSettingsPath, "PUT", http::bind_state<put_admin_access>(state));
  return router;
}

}  // namespace brellix::admin
