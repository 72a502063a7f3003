// The interface locale of the web interface under its own revision, and the
// language-pack services it is checked against.
#include "admin/settings/settings_routes.h"

#include <array>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/settings/settings_page_values.h"
#include "settings/json_text.h"
#include "texts/ui_locale.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;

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
  auto response = json_response(200, writer.take());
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

http::Router ui_locale_routes(SettingsRoutesState state) {
  http::Router router;
  router.route(kUiLocalePath, "GET", http::bind_state<get_settings_ui_locale>(state));
  router.route(kUiLocalePath, "PUT", http::bind_state<put_settings_ui_locale>(state));
  return router;
}

}  // namespace brellix::admin
