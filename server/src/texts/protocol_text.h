// Protocol texts: lookup of the numbered texts that the server sends to
// OpenNap clients, rendering with `{name}` placeholders, and the process-wide
// override table that a language pack fills.
//
// Called from every place that speaks to a client: handlers, notices, channel
// code, the command executor and the renderers of this module. Every function
// is safe from any thread. Lookup allocates nothing and hands out views that
// stay valid for the life of the process: built-in texts are constant and an
// installed override table is never freed, even after it is replaced.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "settings/settings_enums.h"
#include "texts/protocol_text_key.h"

namespace brellix::texts {

using settings::ProtocolLocale;

// One named value for a `{name}` placeholder.
struct TextParam {
  std::string_view name;
  std::string_view value;
};

// The section ("Main", "Channels", ...) and the key name of a key.
std::string_view key_section(Key key);
std::string_view key_name(Key key);

// The built-in text: Japanese for locale 0, English for any other value.
std::string_view builtin_protocol_text(Key key, ProtocolLocale locale);

// The installed override text of the key when there is one (whatever the
// locale), else the built-in text in the locale.
std::string_view lookup_protocol_text(Key key, ProtocolLocale locale);

// Several keys looked up in one locale, in the given order.
template <std::size_t N>
std::array<std::string_view, N> lookup_protocol_texts(const std::array<Key, N>& keys,
                                                      ProtocolLocale locale) {
  std::array<std::string_view, N> texts{};
  for (std::size_t i = 0; i < N; ++i) texts[i] = lookup_protocol_text(keys[i], locale);
  return texts;
}

// The looked-up text with the parameters substituted; when its placeholders
// do not fit the parameters, the built-in text of the locale substituted; when
// that does not fit either, the built-in text unchanged.
std::string render_protocol_text(Key key, ProtocolLocale locale, std::span<const TextParam> params);
std::string render_protocol_text(Key key, ProtocolLocale locale,
                                 std::initializer_list<TextParam> params);

// The distinct names written between braces: a non-empty name without "{"
// between a "{" and the next "}". Views into `text`.
std::set<std::string_view> extract_placeholders(std::string_view text);

// The text with every placeholder replaced, or nothing unless the parameter
// names (no name twice) equal the placeholder set exactly. Values are inserted
// as they are and never scanned again.
std::optional<std::string> substitute_placeholders(std::string_view text,
                                                   std::span<const TextParam> params);

// Pack entries: (section, key) to text, in (section, key) byte order.
using PackEntryKey = std::pair<std::string, std::string>;
using PackEntries = std::map<PackEntryKey, std::string>;

// One text per key slot, or none. An empty text is a text: it overrides.
struct OverrideTable {
  std::array<std::optional<std::string>, kKeyCount> slots;
};

// Builds a table from the entries whose (section, key name) names a key,
// installs it (also when nothing matched) and answers the number of filled
// slots. Other entries are ignored.
std::size_t build_override_table(const PackEntries& entries);

// Replaces the installed table; nullptr removes it. The replaced table stays
// allocated, so texts already handed out stay valid.
void install_override_table(std::unique_ptr<const OverrideTable> table);

}  // namespace brellix::texts
