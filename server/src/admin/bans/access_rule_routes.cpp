// The access rules of OpenNap logins: list, create, switch and delete the
// rules of access_control_rules, each change with its audit event.
#include "admin/bans/access_rule_routes.h"

#include <array>
#include <charconv>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/settings/settings_page_values.h"
#include "admin/users/user_routes.h"
#include "observability/recorders.h"
#include "persistence/accounts/access_rules.h"
#include "settings/json_text.h"
#include "support/unicode.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using observability::AuditAction;
using observability::AuditOutcome;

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
      response = json_response(200, writer.take());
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
  return json_response(400, writer.take());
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
    observability::record_audit_recorded_event(state.recorder, read->actor, kAction, text_field(read->document, 0),
                                               AuditOutcome::Rejected);
    response = error_response(400, "unsupported_access_action");
  } else if (invalid) {
    observability::record_audit_recorded_event(state.recorder, read->actor, kAction, text_field(read->document, 0),
                                               AuditOutcome::Rejected);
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
      observability::record_audit_recorded_event(state.recorder, read->actor, kAction, (*inserted)->value,
                                                 AuditOutcome::Success);
      settings::JsonTextWriter writer;
      write_rule(writer, **inserted);
      response = json_response(200, writer.take());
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
      observability::record_audit_recorded_event(state.recorder, *actor, AuditAction::AdminAccessControlUpdate,
                                                 "rule:" + std::to_string(*id) + (enabled ? ":on" : ":off"),
                                                 AuditOutcome::Success);
      response = json_response(200, R"({"ok":true})");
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
      observability::record_audit_recorded_event(state.recorder, *actor, AuditAction::AdminAccessControlUpdate,
                                                 (**deleted)->value, AuditOutcome::Success);
      response = json_response(200, R"({"ok":true})");
    }
  }
  co_return response;
}

}  // namespace

http::Router access_control_routes(SettingsRoutesState state) {
  http::Router router;
  router.route(kRulesPath, "GET", http::bind_state<get_access_control_rules>(state));
  router.route(kRulesPath, "POST", http::bind_state<post_access_control_rules>(state));
  router.route(kRulePath, "POST", http::bind_state<post_access_control_rules_id>(state));
  router.route(kRulePath, "DELETE", http::bind_state<delete_access_control_rules_id>(state));
  return router;
}

}  // namespace brellix::admin
