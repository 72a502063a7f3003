#include "admin/settings/settings_frame.h"

#include <utility>
#include <variant>

#include "admin/errors.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"

namespace brellix::admin {
namespace {

using settings::OpenNapSettingsErrorKind;

using SharedState = std::shared_ptr<const SettingsFrameState>;
using SharedFamily = std::shared_ptr<const SettingsFamily>;

http::Response unauthenticated() { return settings_unauthenticated_response(); }

http::Response family_refusal(const SettingsFamily& family) {
  if (family.invalid_code.empty() && family.invalid_status == 422) return family_invalid_response(family.name);
  const std::string code =
      family.invalid_code.empty() ? "invalid_" + std::string(family.name) : std::string(family.invalid_code);
  return error_response(family.invalid_status, code);
}

}  // namespace

FamilyReplaceOutcome replace_settings_family(const SettingsFrameState& state, const SettingsFamily& family,
                                             const documents::ReadDocument& document, std::uint64_t expected_revision,
                                             const std::string& actor) {
  auto loaded = settings::load_settings_snapshot(state.database);
  if (!loaded) return family_unavailable_response(family.name);
  auto changed = family.apply(settings::clone_settings_snapshot(loaded->settings), document);
  if (!changed) return family_refusal(family);
  if (family.measure) {
    if (auto size = family.measure(*changed)) {
      const std::uint64_t limit = changed->client_payload_limits.default_max_payload;
      if (auto refusal = payload_too_large_response(true, *size, limit)) return std::move(*refusal);
    }
  }
  if (family.check_stored) {
    if (auto refusal = family.check_stored(state.database, loaded->settings, *changed)) return std::move(*refusal);
  }
  auto saved = settings::save_settings_snapshot(*state.control, state.database, expected_revision, *changed, actor);
  if (saved) return std::move(*saved);
  switch (saved.error().kind) {
    case OpenNapSettingsErrorKind::InvalidSettings:
      return family_refusal(family);
    case OpenNapSettingsErrorKind::RevisionConflict:
      return error_response(412, "revision_conflict");
    default:
      return family_unavailable_response(family.name);
  }
}

http::Response settings_unauthenticated_response() { return bare_response(401); }

namespace {

runtime::Awaitable<http::Response> get_family(SharedState state, SharedFamily family, http::Request request) {
  http::Response answer;
  if (request.extensions.get<AuthenticatedAdmin>() == nullptr) {
    answer = unauthenticated();
  } else {
    auto job = [database = state->database] { return settings::load_settings_snapshot(database); };
    auto loaded = co_await runtime::run_blocking(*state->pool, std::move(job));
    if (loaded && *loaded) {
      answer = json_response(200, settings_family_document(*family, **loaded));
    } else {
      answer = family_unavailable_response(family->name);
    }
  }
  co_return answer;
}

// The order of refusals: principal, body, If-Match, then the job's own
// (load, setter, payload, save).
runtime::Awaitable<http::Response> put_family(SharedState state, SharedFamily family, http::Request request) {
  http::Response answer;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto read = documents::read_json_document(request.headers, request.body, *family->document);
  std::optional<documents::RequestRejection> rejection;
  if (!read) {
    rejection = std::move(read.error());
  } else if (family->check_document) {
    rejection = family->check_document(*read);
  }
  const auto expected_revision = parse_if_match_revision(request.headers);
  if (admin == nullptr) {
    answer = unauthenticated();
  } else if (rejection) {
    answer = rejection->answer();
  } else if (!expected_revision) {
    answer = error_response(428, "if_match_required");
  } else {
    auto job = [state, family, document = std::move(*read), revision = *expected_revision,
                actor = settings_actor(*admin)] {
      return replace_settings_family(*state, *family, document, revision, actor);
    };
    auto outcome = co_await runtime::run_blocking(*state->pool, std::move(job));
    if (!outcome) {
      answer = family_unavailable_response(family->name);
    } else if (auto* saved = std::get_if<settings::OpenNapSettingsRecord>(&*outcome)) {
      if (family->after_save) co_await family->after_save(*saved);
      answer = json_response(200, settings_family_document(*family, *saved));
    } else {
      answer = std::move(std::get<http::Response>(*outcome));
    }
  }
  co_return answer;
}

}  // namespace

std::string settings_actor(const AuthenticatedAdmin& admin) {
  return admin.username ? *admin.username : std::string(kLoopbackActor);
}

http::Response family_unavailable_response(std::string_view family_name) {
  return error_response(503, std::string(family_name) + "_unavailable");
}

http::Response family_invalid_response(std::string_view family_name) {
  return error_response(422, "invalid_" + std::string(family_name));
}

void write_bool_member(settings::JsonTextWriter& writer, std::string_view key, bool value) {
  writer.key(key);
  writer.bool_value(value);
}

void write_number_member(settings::JsonTextWriter& writer, std::string_view key, std::uint64_t value) {
  writer.key(key);
  writer.unsigned_value(value);
}

void write_text_member(settings::JsonTextWriter& writer, std::string_view key, std::string_view value) {
  writer.key(key);
  writer.string_value(value);
}

SettingsFamily switch_settings_page(std::string_view path, std::string_view name,
                                    const documents::DocumentSpec* document, bool settings::OpenNapSettings::*member) {
  return SettingsFamily{
      .path = path,
      .name = name,
      .document = document,
      .apply = [member](settings::OpenNapSettings settings,
                        const documents::ReadDocument& read) -> settings::SettingsResult<settings::OpenNapSettings> {
        settings.*member = std::get<bool>(read[0]);
        return settings;
      },
      .write = [member](const settings::OpenNapSettings& settings,
                        settings::JsonTextWriter& writer) { write_bool_member(writer, "enabled", settings.*member); },
      .invalid_status = 400,
  };
}

std::string settings_family_document(const SettingsFamily& family, const settings::OpenNapSettingsRecord& record) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("revision");
  writer.unsigned_value(record.revision);
  family.write(record.settings, writer);
  if (family.measure) {
    if (auto size = family.measure(record.settings)) {
      writer.key("sentPayload");
      writer.begin_object();
      writer.key("size");
      writer.unsigned_value(*size);
      writer.key("limit");
      writer.unsigned_value(record.settings.client_payload_limits.default_max_payload);
      writer.end_object();
    }
  }
  writer.end_object();
  return writer.take();
}

void add_settings_family(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                         std::shared_ptr<const SettingsFamily> family) {
  router.route(family->path, "GET",
               [state, family](http::Request request) { return get_family(state, family, std::move(request)); });
  if (family->apply) {
    router.route(family->path, "PUT",
                 [state, family](http::Request request) { return put_family(state, family, std::move(request)); });
  }
}

}  // namespace brellix::admin
