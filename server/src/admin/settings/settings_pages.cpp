#include "admin/settings/settings_pages.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "admin/settings/settings_page_values.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_setters.h"
#include "texts/language_pack.h"
#include "texts/ui_locale.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using documents::ReadDocument;
using settings::JsonTextWriter;
using settings::OpenNapSettings;
using settings::SettingsResult;

constexpr std::size_t kLongestLanguageName = 64;

constexpr std::array<FieldSpec, 1> kEnabledFields = {{{"enabled", FieldKind::Boolean}}};
// `locale`: the language of the built-in texts; absent keeps the stored one.
constexpr std::array<FieldSpec, 2> kLanguageFields = {{
    {"name", FieldKind::Text},
    {"locale", FieldKind::Word, Presence::Defaulted, settings::EnumWords<settings::ProtocolLocale>::kWords},
}};
constexpr std::array<FieldSpec, 3> kUpdateCheckFields = {{
    {"enabled", FieldKind::Boolean},
    {"endpoint", FieldKind::Text},
    {"defaultEndpoint", FieldKind::Ignored, Presence::DefaultedOrNull},
}};

bool bool_at(const ReadDocument& document, std::size_t index) { return std::get<bool>(document[index]); }
const std::string& text_at(const ReadDocument& document, std::size_t index) {
  return std::get<std::string>(document[index]);
}

// A pack name the server could install: empty (the built-in texts), or the
// name of a pack in the data root's `languages` folder that loads. A name
// whose pack is not there would change no text a client sees. Blocking.
bool installable_protocol_language(const std::filesystem::path& data_root, std::string_view name) {
  if (!is_protocol_language_name(name)) return false;
  const auto load = texts::load_language_pack(data_root, name, texts::builtin_text_map());
  return load.status != texts::PackStatus::NotFound;
}

std::vector<SettingsFamily> page_table(const std::filesystem::path& data_root) {
  std::vector<SettingsFamily> pages;
  pages.push_back(switch_settings_page("/api/v1/admin/settings/startup-browser", "startup_browser_settings",
                                       &kStartupBrowserSettingsDocument, &OpenNapSettings::startup_browser_enabled));
  pages.push_back(switch_settings_page("/api/v1/admin/settings/upnp", "upnp_settings", &kUpnpSettingsDocument,
                                       &OpenNapSettings::upnp_enabled));
  pages.push_back({
      .path = "/api/v1/admin/settings/protocol-language",
      .name = "protocol_language",
      .document = &kProtocolLanguageDocument,
      .apply = [data_root](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        const auto& name = text_at(document, 0);
        // The setter would store a refused name as the empty one.
        if (!installable_protocol_language(data_root, name)) {
          return settings::settings_failure(settings::OpenNapSettingsErrorKind::InvalidSettings);
        }
        const auto before = settings.protocol_locale;
        settings.protocol_locale = word_field(document, 1, settings.protocol_locale);
        settings = settings::follow_protocol_locale_defaults(std::move(settings), before);
        return settings::set_protocol_language_name(std::move(settings), name);
      },
      .write =
          [](const OpenNapSettings& settings, JsonTextWriter& writer) {
            write_text_member(writer, "name", settings.protocol_language_name);
            write_word_member(writer, "locale", settings.protocol_locale);
          },
      .invalid_status = 400,
      .invalid_code = "invalid_protocol_language_name",
  });
  pages.push_back({
      .path = "/api/v1/admin/settings/update-check",
      .name = "update_check_settings",
      .document = &kUpdateCheckSettingsDocument,
      .apply = [](OpenNapSettings settings, const ReadDocument& document) -> SettingsResult<OpenNapSettings> {
        return settings::apply_update_check_settings(std::move(settings), bool_at(document, 0), text_at(document, 1));
      },
      .write =
          [](const OpenNapSettings& settings, JsonTextWriter& writer) {
            write_bool_member(writer, "enabled", settings.update_check_enabled);
            write_text_member(writer, "endpoint", settings.update_check_endpoint);
            write_text_member(writer, "defaultEndpoint", settings::default_update_check_endpoint());
          },
      .invalid_status = 400,
      .invalid_code = "invalid_update_check_endpoint",
  });
  return pages;
}

}  // namespace

http::Response protocol_language_template_response() {
  // The header tells the operator how many entries the template holds, where
  // a pack goes and that every "{name}" slot of a text must stay: the slot is
  // passed as a value, so it is written literally.
  const texts::PackEntries reference = texts::builtin_text_map();
  const std::string count = std::to_string(reference.size());
  const std::string header = texts::render_ui_text(
      texts::resolve_ui_locale(), texts::UiTextKey::ProtocolLanguageTemplateHeader,
      {{"count", count}, {"extension", "lng"}, {"directory", "languages"}, {"slot", "{name}"}});
  auto answer = http::text_response(200, "text/plain; charset=utf-8", texts::write_language_template(reference, header));
  answer.headers.add("Content-Disposition", "attachment; filename=\"template.lng\"");
  return answer;
}

const documents::DocumentSpec kStartupBrowserSettingsDocument{"StartupBrowserSettingsDocument", kEnabledFields, true};
const documents::DocumentSpec kUpnpSettingsDocument{"UpnpSettingsDocument", kEnabledFields, false};
const documents::DocumentSpec kProtocolLanguageDocument{"ProtocolLanguageDocument", kLanguageFields, false};
const documents::DocumentSpec kUpdateCheckSettingsDocument{"UpdateCheckSettingsDocument", kUpdateCheckFields, true};

bool is_protocol_language_name(std::string_view name) {
  if (name.size() > kLongestLanguageName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

http::Router settings_family_routes(std::shared_ptr<const SettingsFrameState> state, RuntimePageParts parts,
                                    SidePageParts side_parts) {
  http::Router router;
  for (auto& page : page_table(state->database.path.parent_path())) {
    if (page.path == "/api/v1/admin/settings/protocol-language" && side_parts.follow_channel_locale) {
      // The channels' default texts follow the language saved, as the
      // consent texts did in the save itself.
      page.after_save = [pool = state->pool, follow = side_parts.follow_channel_locale](
                            settings::OpenNapSettingsRecord saved) -> runtime::Awaitable<void> {
        auto job = [follow, locale = saved.settings.protocol_locale] { follow(locale); };
        (void)co_await runtime::run_blocking(*pool, std::move(job));
      };
    }
    add_settings_family(router, state, std::make_shared<const SettingsFamily>(std::move(page)));
  }
  add_runtime_settings_pages(router, state, std::move(parts));
  add_side_settings_pages(router, state, std::move(side_parts));
  router.route(kProtocolLanguageTemplatePath, "GET", [](http::Request request) -> runtime::Awaitable<http::Response> {
    co_return request.extensions.get<AuthenticatedAdmin>() == nullptr ? settings_unauthenticated_response()
                                                                      : protocol_language_template_response();
  });
  return router;
}

}  // namespace brellix::admin
