// The management interface locale, kept in section `management_ui` as
// {"locale": "ja" | "en" | a language pack name} under a revision: the
// default row, the read that applies the effective locale, and the
// compare-and-set change. The language packs and the process-wide current
// locale belong to the protocol texts module; the caller hands in those
// services. Each operation opens its own connection; blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::settings {

struct UiLocaleServices {
  // The language pack names found in the data root, sorted.
  std::function<std::vector<std::string>(const std::filesystem::path& data_root)> list_language_packs;
  // Whether the interface pack of that name loads ("ja" and "en" never do).
  std::function<bool(const std::filesystem::path& data_root, std::string_view name)> language_pack_loads;
  // Makes the locale the current one of the management interface.
  std::function<void(std::string_view locale)> set_ui_locale;
};

enum class UiLocaleErrorKind : std::uint8_t { InvalidLocale, RevisionConflict, InvalidRevision, Open, Database, Document };

struct UiLocaleError {
  UiLocaleErrorKind kind = UiLocaleErrorKind::Database;
  std::string cause;  // Open and Database: the database layer's words
};
// "invalid UI locale", "UI locale revision conflict", "invalid UI locale
// revision", "failed to open the main database: {cause}", "UI locale database
// failure: {cause}", "invalid UI locale document".
std::string describe(const UiLocaleError& error);

struct UiLocaleState {
  std::string locale;  // the effective locale
  std::int64_t revision = 0;
  bool operator==(const UiLocaleState&) const = default;
};

// nullopt when there is no row. A stored pack name that no longer loads
// gives "en" (the row keeps the name).
std::expected<std::optional<UiLocaleState>, UiLocaleError> load_management_ui_locale(
    const persistence::MainDatabase& database, const UiLocaleServices& services);

// The same, inserting the default row {"locale":"ja"} (revision 1,
// "management-ui-default") first when there is none.
std::expected<UiLocaleState, UiLocaleError> ensure_management_ui_locale(const persistence::MainDatabase& database,
                                                                       const UiLocaleServices& services);

// Replaces the locale when the stored revision is `expected_revision`; the
// locale must be "ja", "en" or a language pack found in the data root.
std::expected<UiLocaleState, UiLocaleError> update_management_ui_locale(const persistence::MainDatabase& database,
                                                                       const UiLocaleServices& services,
                                                                       std::uint64_t expected_revision,
                                                                       std::string_view locale,
                                                                       std::string_view actor);

}  // namespace brellix::settings
