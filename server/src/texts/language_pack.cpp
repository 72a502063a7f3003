#include "texts/language_pack.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "observability/event_line.h"
#include "support/unicode.h"
#include "texts/ui_text_documents.h"

namespace brellix::texts {
namespace {

constexpr std::string_view kLanguagesFolder = "languages";
constexpr std::string_view kPackExtension = ".lng";
constexpr std::string_view kManagementSection = "Management";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Lines split at LF, a CR before the LF going with it; a final line without
// LF counts, an empty rest after the last LF does not.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, feed - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = feed + 1;
  }
  return lines;
}

std::optional<std::string> read_pack_text(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxLanguagePackBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || text.size() > kMaxLanguagePackBytes) return std::nullopt;
  if (!support::is_valid_utf8(text)) return std::nullopt;
  return text;
}

PackEntries parse_pack(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  PackEntries entries;
  std::optional<std::string> section;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = support::trim_white_space(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      section = std::string(support::trim_white_space(line.substr(1, line.size() - 2)));
      continue;
    }
    if (!section || section->empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = support::trim_white_space(line.substr(0, equals));
    if (key.empty()) continue;
    const std::string_view value = support::trim_white_space(line.substr(equals + 1));
    entries.try_emplace({*section, std::string(key)}, value);
  }
  return entries;
}

}  // namespace

bool is_valid_pack_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::filesystem::path> language_pack_path(const std::filesystem::path& data_root,
                                                        std::string_view name) {
  if (!is_valid_pack_name(name)) return std::nullopt;
  std::string file(name);
  file.append(kPackExtension);
  return data_root / kLanguagesFolder / file;
}

PackEntries builtin_text_map() {
  PackEntries map;
  for (const Key key : kAllKeys) {
    map.emplace(PackEntryKey{std::string(key_section(key)), std::string(key_name(key))},
                std::string(builtin_protocol_text(key, ProtocolLocale::En)));
  }
  if (const UiDocument* english = builtin_ui_document("en")) {
    for (const auto& [key, text] : *english) {
      map.emplace(PackEntryKey{std::string(kManagementSection), key}, text);
    }
  }
  return map;
}

std::string_view skip_reason_word(SkipReason reason) {
  return reason == SkipReason::UnknownKey ? "unknown_key" : "placeholder_mismatch";
}

std::string_view pack_status_word(PackStatus status) {
  switch (status) {
    case PackStatus::NotConfigured:
      return "not_configured";
    case PackStatus::NotFound:
      return "not_found";
    case PackStatus::Loaded:
      return "loaded";
  }
  return "not_found";
}

LanguagePackLoad load_language_pack(const std::filesystem::path& data_root, std::string_view name,
                                    const PackEntries& reference) {
  const std::string_view trimmed = support::trim_white_space(name);
  if (trimmed.empty()) return {PackStatus::NotConfigured, {}, {}};
  const auto path = language_pack_path(data_root, trimmed);
  if (!path) return {PackStatus::NotFound, {}, {}};
  auto text = read_pack_text(*path);
  if (!text) return {PackStatus::NotFound, {}, {}};

  LanguagePackLoad load{PackStatus::Loaded, {}, {}};
  for (auto& [pair, value] : parse_pack(*text)) {
    const auto ref = reference.find(pair);
    if (ref == reference.end()) {
      load.skipped.push_back({pair.first, pair.second, SkipReason::UnknownKey});
    } else if (extract_placeholders(value) != extract_placeholders(ref->second)) {
      load.skipped.push_back({pair.first, pair.second, SkipReason::PlaceholderMismatch});
    } else {
      load.accepted.emplace(pair, std::move(value));
    }
  }
  return load;
}

void apply_protocol_language(const std::filesystem::path& data_root,
                             std::string_view configured_name) {
  const PackEntries reference = builtin_text_map();
  const LanguagePackLoad load = load_language_pack(data_root, configured_name, reference);
  switch (load.status) {
    case PackStatus::NotConfigured:
      install_override_table(nullptr);
      return;
    case PackStatus::NotFound:
      install_override_table(nullptr);
      observability::write_event_line("BRELLIX_PROTOCOL_LANGUAGE result={}",
                                      pack_status_word(PackStatus::NotFound));
      return;
    case PackStatus::Loaded:
      break;
  }
  const std::size_t installed = build_override_table(load.accepted);
  observability::write_event_line("BRELLIX_PROTOCOL_LANGUAGE installed={}", installed);
  for (const auto& skipped : load.skipped) {
    observability::write_event_line(
        "BRELLIX_PROTOCOL_LANGUAGE_SKIPPED section={} variable={} reason={}", skipped.section,
        skipped.key, skip_reason_word(skipped.reason));
  }
}

std::string write_language_template(const PackEntries& reference, std::string_view header) {
  std::string out;
  for (const std::string_view line : split_lines(header)) {
    out.append("; ").append(line).append("\n");
  }
  const std::string* section = nullptr;
  for (const auto& [pair, text] : reference) {
    if (!section || *section != pair.first) {
      out.append("\n[").append(pair.first).append("]\n");
      section = &pair.first;
    }
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        flat.push_back(' ');
        ++i;
      } else if (text[i] == '\r' || text[i] == '\n') {
        flat.push_back(' ');
      } else {
        flat.push_back(text[i]);
      }
    }
    out.append(pair.second).append("=").append(flat).append("\n");
  }
  return out;
}

LanguagePackProbe probe_language_pack(const std::filesystem::path& data_root,
                                      std::string_view name) {
  LanguagePackProbe probe{std::string(support::trim_white_space(name)), std::nullopt};
  if (const auto path = language_pack_path(data_root, probe.name)) {
    struct stat status {};
    if (::stat(path->c_str(), &status) == 0) {
      probe.stamp = LanguagePackStamp{
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(status.st_ino)};
    }
  }
  return probe;
}

}  // namespace brellix::texts
