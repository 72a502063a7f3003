#include "texts/ui_locale.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "observability/event_line.h"
#include "support/unicode.h"
#include "texts/language_pack.h"

namespace brellix::texts {
namespace {

constexpr std::array<std::string_view, kUiTextKeyCount> kUiKeyNames = {
    "tray.tooltip",
    "tray.tooltipRelease",
    "tray.updateTitle",
    "tray.updateBody",
    "tray.pellarHaltTitle",
    "tray.pellarHalt.badauth",
    "tray.pellarHalt.abuse",
    "tray.pellarHalt.nohost",
    "tray.openAdmin",
    "tray.exit",
    "tray.exitHeading",
    "tray.exitDetail",
    "tray.alreadyRunning",
    "tray.abnormalExit",
    "startup.cause.lock",
    "startup.cause.dataRoot",
    "startup.cause.adminBind",
    "protocolLanguage.templateHeader",
    "settings.section.connection",
    "settings.pellarLink.updateNow",
    "locale.nativeName",
};

constexpr std::string_view kManagementSection = "Management";

// Pack cache: name (as passed) to entry. Guarded by its own lock.
struct PackCache {
  std::shared_mutex mutex;
  std::map<std::string, UiPackCacheEntry, std::less<>> entries;
};

PackCache& pack_cache() {
  static PackCache cache;
  return cache;
}

// The recorded interface locale. Guarded by its own lock.
struct LocaleChoice {
  std::shared_mutex mutex;
  std::optional<std::string> name;
};

LocaleChoice& locale_choice() {
  static LocaleChoice choice;
  return choice;
}

bool is_builtin_locale(std::string_view locale) { return locale == "en" || locale == "ja"; }

bool names_builtin_in_any_case(std::string_view name) {
  if (name.size() != 2) return false;
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return is_builtin_locale(lower);
}

std::optional<std::string> text_in(const UiDocument& document, std::string_view key) {
  const auto it = document.find(key);
  if (it == document.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string_view ui_text_key_name(UiTextKey key) {
  const auto index = static_cast<std::size_t>(key);
  return index < kUiKeyNames.size() ? kUiKeyNames[index] : std::string_view{};
}

void cache_ui_language_pack(std::string_view name, std::optional<UiPackCacheEntry> entry) {
  auto& cache = pack_cache();
  std::unique_lock lock(cache.mutex);
  if (entry) {
    cache.entries.insert_or_assign(std::string(name), std::move(*entry));
  } else if (const auto it = cache.entries.find(name); it != cache.entries.end()) {
    cache.entries.erase(it);
  }
}

std::optional<UiPackCacheEntry> cached_ui_language_pack(std::string_view name) {
  auto& cache = pack_cache();
  std::shared_lock lock(cache.mutex);
  const auto it = cache.entries.find(name);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

UiPack load_ui_language_pack(const std::filesystem::path& data_root, std::string_view name) {
  if (names_builtin_in_any_case(name)) return nullptr;
  const auto path = language_pack_path(data_root, name);
  if (!path) return nullptr;
  std::error_code error;
  const auto last_write = std::filesystem::last_write_time(*path, error);
  const auto size = error ? 0 : std::filesystem::file_size(*path, error);
  if (error) {
    cache_ui_language_pack(name, std::nullopt);
    return nullptr;
  }
  if (auto cached = cached_ui_language_pack(name);
      cached && cached->last_write == last_write && cached->size == size) {
    return cached->pack;
  }
  const LanguagePackLoad load = load_language_pack(data_root, name, builtin_text_map());
  if (load.status != PackStatus::Loaded) {
    cache_ui_language_pack(name, std::nullopt);
    return nullptr;
  }
  for (const auto& skipped : load.skipped) {
    if (skipped.section != kManagementSection) continue;
    observability::write_event_line("BRELLIX_UI_LANGUAGE_SKIPPED name={} variable={} reason={}",
                                    name, skipped.key, skip_reason_word(skipped.reason));
  }
  auto pack = std::make_shared<UiDocument>();
  for (const auto& [pair, text] : load.accepted) {
    if (pair.first == kManagementSection) pack->emplace(pair.second, text);
  }
  if (pack->empty()) {
    cache_ui_language_pack(name, std::nullopt);
    return nullptr;
  }
  UiPack shared = std::move(pack);
  cache_ui_language_pack(name, UiPackCacheEntry{last_write, size, shared});
  return shared;
}

std::optional<std::string> ui_text(std::string_view locale, UiTextKey key) {
  const std::string_view name = ui_text_key_name(key);
  if (is_builtin_locale(locale)) {
    if (auto text = admin_text(locale, name)) return std::string(*text);
  }
  if (auto cached = cached_ui_language_pack(locale); cached && cached->pack) {
    if (auto text = text_in(*cached->pack, name)) return text;
  }
  if (auto text = admin_text("en", name)) return std::string(*text);
  return std::nullopt;
}

std::string render_ui_text(std::string_view locale, UiTextKey key,
                           std::span<const TextParam> params) {
  for (const std::string_view try_locale : {locale, std::string_view("en")}) {
    if (const auto text = ui_text(try_locale, key)) {
      if (auto rendered = substitute_placeholders(*text, params)) return std::move(*rendered);
    }
  }
  return std::string(ui_text_key_name(key));
}

std::string render_ui_text(std::string_view locale, UiTextKey key,
                           std::initializer_list<TextParam> params) {
  return render_ui_text(locale, key, std::span<const TextParam>(params.begin(), params.size()));
}

std::string normalise_ui_locale(std::string_view language_name) {
  std::string name(support::trim_white_space(language_name));
  for (char& c : name) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "ja" || name.starts_with("ja-") ? "ja" : "en";
}

std::string preferred_ui_language_name() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string_view name(value);
    name = name.substr(0, name.find(':'));  // LANGUAGE is a list
    name = name.substr(0, name.find('.'));
    name = name.substr(0, name.find('@'));
    return std::string(name);
  }
  return {};
}

std::string resolve_ui_locale() {
  {
    auto& choice = locale_choice();
    std::shared_lock lock(choice.mutex);
    if (choice.name) return *choice.name;
  }
  return normalise_ui_locale(preferred_ui_language_name());
}

void set_ui_locale(std::string_view name) {
  if (!is_builtin_locale(name) && !cached_ui_language_pack(name)) return;
  auto& choice = locale_choice();
  std::unique_lock lock(choice.mutex);
  choice.name = std::string(name);
}

std::optional<std::string> ui_locale_native_name(std::string_view locale, const UiPack& pack) {
  constexpr std::string_view kNativeName = "locale.nativeName";
  if (is_builtin_locale(locale)) {
    if (auto text = admin_text(locale, kNativeName)) return std::string(*text);
    return std::nullopt;
  }
  if (pack) return text_in(*pack, kNativeName);
  return std::nullopt;
}

std::vector<std::string> list_language_packs(const std::filesystem::path& data_root) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(data_root / "languages", error);
  if (error) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (path.extension() != ".lng") continue;
    const std::string stem = path.stem().string();
    if (!support::is_valid_utf8(stem)) continue;
    if (load_ui_language_pack(data_root, stem)) names.push_back(stem);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brellix::texts
