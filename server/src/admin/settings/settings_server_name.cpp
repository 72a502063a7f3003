#include "admin/settings/settings_server_name.h"

#include <array>
#include <utility>
#include <variant>

#include "admin/errors.h"
#include "observability/event_line.h"
#include "pellar_link/hosts.h"
#include "pellar_link/link.h"
#include "settings/store/settings_setters.h"
#include "support/unicode.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::ReadDocument;

constexpr std::array<FieldSpec, 2> kServerNameFields = {{
    {"serverName", FieldKind::Text},
    {"displayName", FieldKind::Text},
}};

constexpr std::string_view kFamilyName = "server_name_settings";

struct ServerNameState {
  std::shared_ptr<const SettingsFrameState> frame;
  std::shared_ptr<pellar_link::PellarLink> link;  // none: no dynamic-DNS link
  std::shared_ptr<const SettingsFamily> family;
};
using SharedState = std::shared_ptr<const ServerNameState>;

// The link's hosts and primary; none when not linked or linked without a
// primary host. Errors are the link error's debug form ("NotLinked",
// "Storage(...)"), written into the event line of a failed update.
// Blocking: one read of the link's stored state.
std::expected<std::optional<PellarPrimaryView>, std::string> read_primary_view(const pellar_link::PellarLink& link) {
  auto state = pellar_link::read_pellar_link_state(link.database());
  if (!state) return std::unexpected(pellar_link::debug_form(state.error()));
  auto names = pellar_link::linked_host_names(*state);
  if (!names) return std::optional<PellarPrimaryView>();
  return std::optional(PellarPrimaryView{std::move(names->hosts), std::move(names->primary)});
}

// Blocking: a read and a write of the link's stored state.
std::expected<void, std::string> make_primary_host(pellar_link::PellarLink& link, std::string_view fqdn) {
  auto selected = pellar_link::select_primary_host(link, fqdn);
  if (!selected) return std::unexpected(pellar_link::debug_form(selected.error()));
  return {};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// {"error":"server_name_linked_to_pellar","fqdn":primary,"hosts":[...]}.
http::Response linked_refusal(const PellarPrimaryView& view) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  write_text_member(writer, "error", "server_name_linked_to_pellar");
  write_text_member(writer, "fqdn", view.primary);
  writer.key("hosts");
  writer.begin_array();
  for (const auto& host : view.hosts) writer.string_value(host);
  writer.end_array();
  writer.end_object();
  return json_response(409, writer.take());
}

// The link step: none when the name may be saved (with the host to make
// primary, if any), else the refusal.
using LinkDecision = std::variant<std::optional<std::string>, http::Response>;

LinkDecision decide_link(const std::expected<std::optional<PellarPrimaryView>, std::string>& view,
                         std::string_view server_name) {
  if (!view) return family_unavailable_response(kFamilyName);
  if (!*view) return std::optional<std::string>();
  const std::string_view wanted = support::trim_white_space(server_name);
  for (const auto& host : (*view)->hosts) {
    if (!equal_ignoring_ascii_case(host, wanted)) continue;
    if (host == (*view)->primary) return std::optional<std::string>();
    return std::optional<std::string>(host);
  }
  return linked_refusal(**view);
}

settings::SettingsResult<settings::OpenNapSettings> apply_document(settings::OpenNapSettings settings,
                                                                   const ReadDocument& document) {
  return apply_server_name_settings(std::move(settings), std::get<std::string>(document[0]),
                                    std::get<std::string>(document[1]));
}

void write_document(const settings::OpenNapSettings& settings, settings::JsonTextWriter& writer) {
  write_text_member(writer, "serverName", settings.server_fqdn);
  write_text_member(writer, "displayName", settings.display_name);
}

// The order: principal, body, the link step, If-Match, the frame's job, then
// the primary update once the settings are saved.
runtime::Awaitable<http::Response> put_server_name_settings(SharedState state, http::Request request) {
  http::Response answer;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto read = documents::read_json_document(request.headers, request.body, kServerNameDocument);
  auto& pool = *state->frame->pool;
  LinkDecision decision = std::optional<std::string>();
  if (admin != nullptr && read && state->link) {
    auto job = [link = state->link] { return read_primary_view(*link); };
    auto view = co_await runtime::run_blocking(pool, std::move(job));
    if (!view) {
      decision = family_unavailable_response(kFamilyName);
    } else {
      decision = decide_link(*view, std::get<std::string>((*read)[0]));
    }
  }
  const auto expected_revision = parse_if_match_revision(request.headers);
  std::optional<std::string> new_primary;
  if (admin == nullptr) {
    answer = settings_unauthenticated_response();
  } else if (!read) {
    answer = read.error().answer();
  } else if (auto* refusal = std::get_if<http::Response>(&decision)) {
    answer = std::move(*refusal);
  } else if (!expected_revision) {
    answer = error_response(428, "if_match_required");
  } else {
    new_primary = std::get<std::optional<std::string>>(decision);
    auto job = [state, document = std::move(*read), revision = *expected_revision, actor = settings_actor(*admin)] {
      return replace_settings_family(*state->frame, *state->family, document, revision, actor);
    };
    auto outcome = co_await runtime::run_blocking(pool, std::move(job));
    if (!outcome) {
      answer = family_unavailable_response(kFamilyName);
    } else if (auto* saved = std::get_if<settings::OpenNapSettingsRecord>(&*outcome)) {
      answer = json_response(200, settings_family_document(*state->family, *saved));
    } else {
      answer = std::move(std::get<http::Response>(*outcome));
      new_primary.reset();
    }
  }
  if (new_primary) {
    auto job = [link = state->link, host = *new_primary] { return make_primary_host(*link, host); };
    auto updated = co_await runtime::run_blocking(pool, std::move(job));
    if (!updated) {
      observability::write_event_line("BRELLIX_PELLAR_PRIMARY_UNSAVED join={}", runtime::describe(updated.error()));
      answer = family_unavailable_response(kFamilyName);
    } else if (!*updated) {
      observability::write_event_line("BRELLIX_PELLAR_PRIMARY_UNSAVED error={}", updated->error());
      answer = family_unavailable_response(kFamilyName);
    }
  }
  co_return answer;
}

}  // namespace

const documents::DocumentSpec kServerNameDocument{"ServerNameDocument", kServerNameFields, true};

settings::SettingsResult<settings::OpenNapSettings> apply_server_name_settings(settings::OpenNapSettings settings,
                                                                               std::string_view server_name,
                                                                               std::string_view display_name) {
  auto named = settings::apply_checked_settings_text(std::move(settings), server_name);
  if (!named) return named;
  return settings::set_display_name(std::move(*named), display_name);
}

void add_server_name_family(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                            std::shared_ptr<pellar_link::PellarLink> link) {
  SettingsFamily view{
      .path = kServerNamePath, .name = kFamilyName, .document = &kServerNameDocument, .write = write_document};
  // The frame's GET; the PUT is this family's own.
  add_settings_family(router, state, std::make_shared<const SettingsFamily>(view));
  view.apply = apply_document;
  auto family = std::make_shared<const SettingsFamily>(std::move(view));
  auto shared = std::make_shared<const ServerNameState>(ServerNameState{std::move(state), std::move(link), family});
  router.route(kServerNamePath, "PUT", http::bind_state<put_server_name_settings>(shared));
}

}  // namespace brellix::admin
