// The administration interface locale: which language the web interface, the
// tray icon, the start-up dialogs and the language-pack template speak, the
// interface packs (the `Management` section of a language pack) with their
// cache, and the lookup and rendering of the interface texts that the server
// renders itself. Independent of the protocol locale.
//
// Built-in locales are "en" and "ja"; any pack with at least one valid
// `Management` entry is a further locale, named by its pack name.
// Threads: the pack cache and the locale choice each sit behind their own
// reader-writer lock, held only for the map operation or the copy; packs are
// immutable and shared, so a pack stays valid after the cache drops it.
// Loading reads files: call it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "texts/protocol_text.h"
#include "texts/ui_text_documents.h"

namespace brellix::texts {

// The interface texts the server renders itself, each bound to one key of the
// interface documents.
enum class UiTextKey : std::uint8_t {
  TrayTooltip,                     // tray.tooltip
  TrayTooltipRelease,              // tray.tooltipRelease
  TrayUpdateTitle,                 // tray.updateTitle
  TrayUpdateBody,                  // tray.updateBody
  TrayPellarHaltTitle,             // tray.pellarHaltTitle
  TrayPellarHaltBadauth,           // tray.pellarHalt.badauth
  TrayPellarHaltAbuse,             // tray.pellarHalt.abuse
  TrayPellarHaltNohost,            // tray.pellarHalt.nohost
  TrayOpenAdmin,                   // tray.openAdmin
  TrayExit,                        // tray.exit
  TrayExitHeading,                 // tray.exitHeading
  TrayExitDetail,                  // tray.exitDetail
  TrayAlreadyRunning,              // tray.alreadyRunning
  TrayAbnormalExit,                // tray.abnormalExit
  StartupCauseLock,                // startup.cause.lock
  StartupCauseDataRoot,            // startup.cause.dataRoot
  StartupCauseAdminBind,           // startup.cause.adminBind
  ProtocolLanguageTemplateHeader,  // protocolLanguage.templateHeader
  SettingsSectionConnection,       // settings.section.connection
  SettingsPellarLinkUpdateNow,     // settings.pellarLink.updateNow
  LocaleNativeName,                // locale.nativeName
};
inline constexpr std::size_t kUiTextKeyCount = 21;

// The document key of an interface text, e.g. "tray.exit".
std::string_view ui_text_key_name(UiTextKey key);

// An interface pack: the accepted `Management` entries of one language pack.
using UiPack = std::shared_ptr<const UiDocument>;

// The interface pack of that name, or nothing: for "en"/"ja" in any case (the
// cache untouched), an invalid name (untouched), a missing or unreadable file,
// or a pack without a valid `Management` entry (those drop the name from the
// cache). A cached pack whose file kept its last-write time and size is
// answered without reading the file; a read writes one
// BRELLIX_UI_LANGUAGE_SKIPPED line per bad `Management` entry.
UiPack load_ui_language_pack(const std::filesystem::path& data_root, std::string_view name);

// The text of the key in the locale (built-in document, else the cached pack
// of that name, else English), or nothing.
std::optional<std::string> ui_text(std::string_view locale, UiTextKey key);

// The key's text in the locale with the parameters substituted, else the
// English text substituted, else the key's own name.
std::string render_ui_text(std::string_view locale, UiTextKey key,
                           std::span<const TextParam> params);
std::string render_ui_text(std::string_view locale, UiTextKey key,
                           std::initializer_list<TextParam> params);

// The recorded choice, else "ja" or "en" after the user's preferred language.
std::string resolve_ui_locale();

// Records "en", "ja" (case matters) or the name of a cached pack; anything
// else is ignored.
void set_ui_locale(std::string_view name);

// "ja" when the trimmed name, with "_" as "-" and ASCII lower-cased, is "ja"
// or begins with "ja-"; "en" otherwise.
std::string normalise_ui_locale(std::string_view language_name);

// The user's preferred interface language on this platform: the first
// non-empty of LC_ALL, LC_MESSAGES, LANG and LANGUAGE (its first entry),
// without encoding and modifier; empty when none is set.
std::string preferred_ui_language_name();

// The locale's own name: the built-in document's `locale.nativeName`, or the
// given pack's.
std::optional<std::string> ui_locale_native_name(std::string_view locale, const UiPack& pack);

// The sorted names of the packs in the languages folder that serve as
// interface locales (loading each, which fills the cache).
std::vector<std::string> list_language_packs(const std::filesystem::path& data_root);

struct UiPackCacheEntry {
  std::filesystem::file_time_type last_write;
  std::uintmax_t size = 0;
  UiPack pack;
};
// Stores the entry under the name exactly as given, or removes the name.
void cache_ui_language_pack(std::string_view name, std::optional<UiPackCacheEntry> entry);
std::optional<UiPackCacheEntry> cached_ui_language_pack(std::string_view name);

}  // namespace brellix::texts
