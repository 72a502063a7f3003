// The access rules, the Tolvane login compatibility and the interface
// locale: three small settings families over main.sqlite.
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/settings/settings_page_values.h"
#include "admin/settings/settings_routes.h"
#include "admin/users/user_routes.h"
#include "observability/recorders.h"
#include "persistence/accounts/access_rules.h"
#include "persistence/accounts/tolvane_cryptid.h"
#include "settings/json_text.h"
#include "support/unicode.h"
#include "texts/ui_locale.h"

namespace brellix::admin::management {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using observability::AuditAction;
using observability::AuditOutcome;

http::Response json_answer(unsigned status, std::string body) {
  return http::text_response(status, "application/json", std::move(body));
}

void audit(const SettingsRoutesState& state, std::string_view actor, AuditAction action, std::string_view target,
           AuditOutcome outcome) {
  if (state.recorder) observability::record_audit_recorded_event(state.recorder, actor, action, target, outcome);
}

// --- Access rules -------------------------------------------------------

constexpr std::string_view kRulesPath = "/api/v1/admin/access-control/rules";
constexpr std::string_view kRulePath = "/api/v1/admin/access-control/rules/{id}";
constexpr std::size_t kRuleValueLimit = 255;

constexpr std::array<FieldSpec, 3> kCreateFields{{
    {"value", FieldKind::Text, Presence::Required},
    {"action", FieldKind::Text, Presence::Required},
    {"enabled", FieldKind::Boolean, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kCreateDocument{"CreateDocument", kCreateFields, false};
constexpr std::array<FieldSpec, 1> kUpdateFields{{{"enabled", FieldKind::Boolean, Presence::Required}}};
constexpr documents::DocumentSpec kUpdateDocument{"UpdateDocument", kUpdateFields, false};

persistence::AccessRuleStore rule_store(const SettingsRoutesState& state) {
  return persistence::AccessRuleStore{std::make_shared<const persistence::MainDatabase>(state.database)};
}

http::Response access_unavailable() { return error_response(503, "access_control_unavailable"); }
http::Response rule_not_found() { return error_response(404, "access_rule_not_found"); }

void write_rule(settings::JsonTextWriter& writer, const persistence::AccessRule& rule) {
  writer.begin_object();
  writer.key("id");
  writer.signed_value(rule.id);
  writer.key("value");
  writer.string_value(rule.value);
  writer.key("kind");
  writer.string_value(persistence::access_rule_kind_word(rule.kind));
  writer.key("action");
  writer.string_value(persistence::access_rule_action_word(rule.action));
  writer.key("enabled");
  writer.bool_value(rule.enabled);
  writer.end_object();
}

// The path's id as a signed 64-bit decimal; the plain-text 400 otherwise.
std::expected<std::int64_t, http::Response> rule_id(const http::Request& request) {
  const auto found = request.params.find("id");
  const std::string text = found == request.params.end() ? std::string() : found->second;
  std::int64_t id = 0;
  const auto* begin = text.data();
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(begin, end, id);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::unexpected(http::text_response(400, "text/plain; charset=utf-8",
                                               "Invalid URL: Cannot parse `" + text + "` to a `i64`"));
  }
  return id;
}

runtime::Awaitable<http::Response> get_access_control_rules(SettingsRoutesState state, http::Request request) {
  http::Response response;
  if (!request_actor(request)) {
    response = bare_response(401);
  } else {
    auto job = [store = rule_store(state)] { return persistence::list_access_rules(store); };
    auto listed = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!listed || !*listed) {
      response = access_unavailable();
    } else {
      settings::JsonTextWriter writer;
      writer.begin_object();
      writer.key("rules");
      writer.begin_array();
      for (const auto& rule : **listed) write_rule(writer, rule);
      writer.end_array();
      writer.end_object();
      response = json_answer(200, writer.take());
    }
  }
  co_return response;
}

// The value check of a create: none when the action is unknown or the
// value passes, else the value's refusal.
std::optional<persistence::AccessRuleValueError> refused_value(std::string_view trimmed) {
  if (trimmed.size() > kRuleValueLimit) return persistence::AccessRuleValueError::Invalid;
  if (auto parsed = persistence::parse_access_rule_value(trimmed); !parsed) return parsed.error();
  return std::nullopt;
}

http::Response invalid_rule_response(persistence::AccessRuleValueError error) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("error");
  writer.string_value("invalid_access_rule");
  writer.key("detail");
  writer.string_value(persistence::describe(error));
  writer.end_object();
  return json_answer(400, writer.take());
}

runtime::Awaitable<http::Response> post_access_control_rules(SettingsRoutesState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kCreateDocument);
  std::optional<persistence::AccessRuleAction> action;
  std::optional<persistence::AccessRuleValueError> invalid;
  std::string trimmed;
  if (read) {
    action = persistence::parse_access_rule_action(text_field(read->document, 1));
    trimmed = std::string(support::trim_white_space(text_field(read->document, 0)));
    if (action) invalid = refused_value(trimmed);
  }
  constexpr AuditAction kAction = AuditAction::AdminAccessControlUpdate;
  if (!read) {
    response = std::move(read.error());
  } else if (!action) {
    audit(state, read->actor, kAction, text_field(read->document, 0), AuditOutcome::Rejected);
    response = error_response(400, "unsupported_access_action");
  } else if (invalid) {
    audit(state, read->actor, kAction, text_field(read->document, 0), AuditOutcome::Rejected);
    response = invalid_rule_response(*invalid);
  } else {
    auto job = [store = rule_store(state), text = trimmed, action = *action,
                enabled = given_bool_field(read->document, 2).value_or(true)] {
      return persistence::insert_access_rule(store, text, action, enabled);
    };
    auto inserted = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!inserted || !*inserted) {
      response = access_unavailable();
    } else {
      audit(state, read->actor, kAction, (*inserted)->value, AuditOutcome::Success);
      settings::JsonTextWriter writer;
      write_rule(writer, **inserted);
      response = json_answer(200, writer.take());
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> post_access_control_rules_id(SettingsRoutesState state, http::Request request) {
  http::Response response;
  auto actor = request_actor(request);
  auto id = rule_id(request);
  if (!actor) {
    response = bare_response(401);
  } else if (!id) {
    response = std::move(id.error());
  } else if (auto read = documents::read_json_document(request.headers, request.body, kUpdateDocument); !read) {
    response = read.error().answer();
  } else {
    const bool enabled = bool_field(*read, 0);
    auto job = [store = rule_store(state), id = *id, enabled] {
      return persistence::set_access_rule_enabled(store, id, enabled);
    };
    auto changed = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!changed || !*changed) {
      response = access_unavailable();
    } else if (!**changed) {
      response = rule_not_found();
    } else {
      audit(state, *actor, AuditAction::AdminAccessControlUpdate,
            "rule:" + std::to_string(*id) + (enabled ? ":on" : ":off"), AuditOutcome::Success);
      response = json_answer(200, R"({"ok":true})");
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> delete_access_control_rules_id(SettingsRoutesState state, http::Request request) {
  http::Response response;
  auto actor = request_actor(request);
  auto id = rule_id(request);
  if (!actor) {
    response = bare_response(401);
  } else if (!id) {
    response = std::move(id.error());
  } else {
    auto job = [store = rule_store(state), id = *id] { return persistence::delete_access_rule(store, id); };
    auto deleted = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!deleted || !*deleted) {
      response = access_unavailable();
    } else if (!**deleted) {
      response = rule_not_found();
    } else {
      audit(state, *actor, AuditAction::AdminAccessControlUpdate, (**deleted)->value, AuditOutcome::Success);
      response = json_answer(200, R"({"ok":true})");
    }
  }
  co_return response;
}

// --- Tolvane login compatibility -----------------------------------------

constexpr std::string_view kTolvanePath = "/api/v1/admin/settings/tolvane-compat";

constexpr std::array<FieldSpec, 2> kTolvaneFields{{
    {"cryptidLoginEnabled", FieldKind::Boolean, Presence::Required},
    {"cryptidKey", FieldKind::Text, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kTolvaneDocument{"TolvaneCompatDocument", kTolvaneFields, false};

http::Response tolvane_status(const persistence::TolvaneCompatStatus& status) {
  return json_answer(200, std::string(R"({"cryptidLoginEnabled":)") + (status.cryptid_login_enabled ? "true" : "false") +
                              R"(,"cryptidKeyConfigured":)" + (status.cryptid_key_configured ? "true" : "false") + "}");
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
    audit(state, read->actor, AuditAction::AdminTolvaneCompatUpdate, with_key ? "key" : "settings",
          ok ? AuditOutcome::Success : AuditOutcome::Failure);
    response = ok ? tolvane_status(**written) : error_response(503, "tolvane_compat_unavailable");
  }
  co_return response;
}

// --- Interface locale -------------------------------------------------------

constexpr std::string_view kUiLocalePath = "/api/v1/settings/ui-locale";

constexpr std::array<FieldSpec, 1> kUiLocaleFields{{{"locale", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kUiLocaleDocument{"UiLocaleDocument", kUiLocaleFields};

http::Response ui_locale_response(const settings::UiLocaleState& state) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("revision");
  writer.signed_value(state.revision);
  writer.key("locale");
  writer.string_value(state.locale);
  writer.end_object();
  auto response = json_answer(200, writer.take());
  response.headers.set("ETag", etag_value(static_cast<std::uint64_t>(state.revision)));
  return response;
}

http::Response ui_locale_unavailable() { return error_response(503, "ui_locale_unavailable"); }

runtime::Awaitable<http::Response> get_settings_ui_locale(SettingsRoutesState state, http::Request) {
  auto job = [database = state.database] {
    return settings::ensure_management_ui_locale(database, texts_ui_locale_services());
  };
  auto read = co_await runtime::run_blocking(*state.pool, std::move(job));
  co_return read && *read ? ui_locale_response(**read) : ui_locale_unavailable();
}

runtime::Awaitable<http::Response> put_settings_ui_locale(SettingsRoutesState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kUiLocaleDocument);
  const auto revision = parse_if_match_revision(request.headers);
  if (!read) {
    response = std::move(read.error());
  } else if (!revision) {
    response = error_response(428, "if_match_required");
  } else {
    auto job = [database = state.database, revision = *revision, locale = text_field(read->document, 0),
                actor = read->actor] {
      return settings::update_management_ui_locale(database, texts_ui_locale_services(), revision, locale, actor);
    };
    auto saved = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!saved) {
      response = ui_locale_unavailable();
    } else if (*saved) {
      response = ui_locale_response(**saved);
    } else if (saved->error().kind == settings::UiLocaleErrorKind::InvalidLocale) {
      response = error_response(400, "invalid_ui_locale");
    } else if (saved->error().kind == settings::UiLocaleErrorKind::RevisionConflict) {
      response = error_response(412, "revision_conflict");
    } else {
      response = ui_locale_unavailable();
    }
  }
  co_return response;
}

template <auto Handler>
http::Handler bind(const SettingsRoutesState& state) {
  return [state](http::Request request) { return Handler(state, std::move(request)); };
}

}  // namespace

settings::UiLocaleServices texts_ui_locale_services() {
  settings::UiLocaleServices services;
  services.list_language_packs = [](const std::filesystem::path& root) { return texts::list_language_packs(root); };
  services.language_pack_loads = [](const std::filesystem::path& root, std::string_view name) {
    return texts::load_ui_language_pack(root, name) != nullptr;
  };
  services.set_ui_locale = [](std::string_view locale) { texts::set_ui_locale(locale); };
  return services;
}

http::Router access_control_routes(SettingsRoutesState state) {
  http::Router router;
  router.route(kRulesPath, "GET", bind<get_access_control_rules>(state));
  router.route(kRulesPath, "POST", bind<post_access_control_rules>(state));
  router.route(kRulePath, "POST", bind<post_access_control_rules_id>(state));
  router.route(kRulePath, "DELETE", bind<delete_access_control_rules_id>(state));
  return router;
}

http::Router tolvane_compat_routes(SettingsRoutesState state) {
  http::Router router;
  router.route(kTolvanePath, "GET", bind<get_settings_tolvane_compat>(state));
  router.route(kTolvanePath, "PUT", bind<put_settings_tolvane_compat>(state));
  return router;
}

http::Router ui_locale_routes(SettingsRoutesState state) {
  http::Router router;
  router.route(kUiLocalePath, "GET", bind<get_settings_ui_locale>(state));
  router.route(kUiLocalePath, "PUT", bind<put_settings_ui_locale>(state));
  return router;
}

}  // namespace brellix::admin::management
