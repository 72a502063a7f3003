// Language packs: `<name>.lng` files in the data root's `languages` folder
// that replace protocol texts for the whole server and, in their `Management`
// section, interface texts. This file reads and validates a pack against the
// built-in English texts, installs the configured protocol pack, writes the
// template the administration offers, and probes a pack for changes.
// Loading does blocking file I/O: call it on the blocking pool. No state of
// its own; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texts/protocol_text.h"

namespace brellix::texts {

// Packs are read only up to this size, taken from the file's metadata.
inline constexpr std::uintmax_t kMaxLanguagePackBytes = 1'048'576;

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_".
bool is_valid_pack_name(std::string_view name);

// <data root>/languages/<name>.lng, or nothing when the name is not valid. A
// valid name can never leave the languages folder.
std::optional<std::filesystem::path> language_pack_path(const std::filesystem::path& data_root,
                                                        std::string_view name);

// (section, key) to English reference text: every protocol key under its
// section and name, and every key of the built-in English interface document
// under "Management". Built anew on each call.
PackEntries builtin_text_map();

enum class SkipReason : std::uint8_t { UnknownKey, PlaceholderMismatch };
// "unknown_key", "placeholder_mismatch".
std::string_view skip_reason_word(SkipReason reason);

struct SkippedEntry {
  std::string section;
  std::string key;
  SkipReason reason = SkipReason::UnknownKey;
  friend bool operator==(const SkippedEntry&, const SkippedEntry&) = default;
};

enum class PackStatus : std::uint8_t { NotConfigured, NotFound, Loaded };
// "not_configured", "not_found", "loaded".
std::string_view pack_status_word(PackStatus status);

struct LanguagePackLoad {
  PackStatus status = PackStatus::NotConfigured;
  PackEntries accepted;               // Loaded only
  std::vector<SkippedEntry> skipped;  // Loaded only, in (section, key) order
};

// Reads and validates the pack named `name` (trimmed of white space). Every
// reading failure (bad name, missing file, over kMaxLanguagePackBytes,
// unreadable, not UTF-8) is NotFound; bad entries are skipped, never fatal.
LanguagePackLoad load_language_pack(const std::filesystem::path& data_root, std::string_view name,
                                    const PackEntries& reference);

// Loads the configured pack and installs its protocol texts as the override
// table, or removes the table; writes the BRELLIX_PROTOCOL_LANGUAGE event
// lines. Never fails.
void apply_protocol_language(const std::filesystem::path& data_root,
                             std::string_view configured_name);

// A pack holding every reference entry under "; "-prefixed header lines; line
// breaks inside a text become blanks.
std::string write_language_template(const PackEntries& reference, std::string_view header);

// What a watcher compares to notice a changed pack: the trimmed name and, when
// the name is valid and the file's metadata readable, its stamp: the
// modification time in nanoseconds, the size and the inode (a file moved
// into place keeps its older time, so the time alone would miss it).
struct LanguagePackStamp {
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const LanguagePackStamp&, const LanguagePackStamp&) = default;
};
struct LanguagePackProbe {
  std::string name;
  std::optional<LanguagePackStamp> stamp;
  friend bool operator==(const LanguagePackProbe&, const LanguagePackProbe&) = default;
};
LanguagePackProbe probe_language_pack(const std::filesystem::path& data_root,
                                      std::string_view name);

}  // namespace brellix::texts
