#include "features/command/level_names.h"

#include "features/command/command_runtime.h"
#include "settings/store/settings_control.h"

namespace brellix::features {
namespace {

constexpr std::array<std::string_view, 6> kDefaultNames = {"Leech", "User", "Moderator", "Admin", "Elite", "Console"};

struct LevelWord {
  std::string_view word;
  std::uint8_t level;
};
constexpr LevelWord kWords[] = {
    {"user", 1}, {"admin", 3}, {"elite", 4}, {"leech", 0}, {"console", 5}, {"moderator", 2}, {"administrator", 3},
};

bool equals_ascii_folded(std::string_view input, std::string_view lower_word) {
  if (input.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view default_level_name(std::uint8_t level) { return kDefaultNames[level < 6 ? level : 1]; }

std::string level_display_name(LevelNameTable& names, std::uint8_t level) {
  auto guard = names.read();
  if (!guard) return std::string(default_level_name(level));
  return (**guard)[level];
}

std::array<std::string, 6> snapshot_level_names(LevelNameTable& names) {
  auto guard = names.read();
  if (!guard) {
    std::array<std::string, 6> defaults;
    for (std::size_t i = 0; i < 6; ++i) defaults[i] = kDefaultNames[i];
    return defaults;
  }
  return **guard;
}

std::string level_display_name(const CommandRuntime& runtime, std::uint8_t level) {
  if (level > 5) level = 1;
  if (!runtime.settings) return std::string(default_level_name(level));
  return level_display_name(runtime.settings->level_names, level);
}

std::optional<std::uint8_t> parse_level_word(std::string_view word) {
  if (word.size() == 1) {
    if (word[0] >= '0' && word[0] <= '5') return static_cast<std::uint8_t>(word[0] - '0');
    return std::nullopt;
  }
  for (const auto& candidate : kWords) {
    if (equals_ascii_folded(word, candidate.word)) return candidate.level;
  }
  return std::nullopt;
}

}  // namespace brellix::features
