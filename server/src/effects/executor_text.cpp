#include "effects/executor_text.h"

#include <cassert>

#include "effects/notice_frames.h"
#include "settings/store/settings_control.h"
#include "support/unicode.h"

namespace brellix::effects {
namespace {

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t before = offset;
    if (auto cp = support::next_code_point(bytes, offset)) {
      support::append_utf8(out, *cp);
    } else {
      support::append_utf8(out, 0xFFFD);
      offset = before + 1;
    }
  }
  return out;
}

}  // namespace

protocol::SharedBytes rewrite_console_name_command(const CommandRuntime& runtime, protocol::SharedBytes text,
                                                   bool raw_text) {
  auto view = text.view();
  if (view.empty() || view.front() != '>') return text;
  auto space = view.find(' ');
  auto word_bytes = view.substr(1, space == std::string_view::npos ? std::string_view::npos : space - 1);
  auto word = decode_field(word_bytes, raw_text);
  if (!word) return text;
  // Unchecked read: a poisoned cell still names the console.
  std::string console;
  if (runtime.settings) console = *runtime.settings->console_name.read_ignoring_poison();
  if (console.empty() || !equals_folded(*word, console)) return text;
  std::string rewritten = ">invite";
  if (space != std::string_view::npos) rewritten.append(view.substr(space));
  return protocol::SharedBytes::copy_of(rewritten);
}

std::optional<FlaggedEntry> next_flagged_entry(std::vector<FlaggedEntry> entries) {
  for (auto& entry : entries) {
    if (entry.flag) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<NamedEntry> find_entry_by_either_name(std::vector<NamedEntry> entries, std::string_view name) {
  for (auto& entry : entries) {
    if (entry.first_name == name || entry.second_name == name) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<LoginEntry> find_login_record(std::vector<LoginEntry> entries, std::string_view name,
                                            std::uint32_t identifier) {
  for (auto& entry : entries) {
    if (entry.flag && !equals_folded(entry.name, name) && entry.identifier == identifier) return std::move(entry);
  }
  return std::nullopt;
}

std::vector<std::string> split_text_by_ranges(std::string_view text,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::vector<std::string> parts;
  parts.reserve(ranges.size());
  for (const auto& [offset, length] : ranges) {
    assert(offset <= text.size() && length <= text.size() - offset);
    parts.push_back(lossy_utf8(text.substr(std::min(offset, text.size()), length)));
  }
  return parts;
}

}  // namespace brellix::effects
