// User levels as people see them: the display names of the six levels (the
// operator may rename them; the shared table is the settings control's
// level-name cell) and the words that commands accept for a level.
// Readers take the cell's read lock only while they copy; a poisoned cell
// reads as the defaults. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/poisonable_mutex.h"

namespace brellix::features {

// The six display names, by level.
using LevelNameTable = runtime::PoisonableSharedMutex<std::array<std::string, 6>>;

// "Leech", "User", "Moderator", "Admin", "Elite", "Console".
std::string_view default_level_name(std::uint8_t level);

// The level's current display name (the caller keeps the level at 0 to 5).
std::string level_display_name(LevelNameTable& names, std::uint8_t level);
std::array<std::string, 6> snapshot_level_names(LevelNameTable& names);

// leech, user, moderator, admin, administrator, elite, console in any ASCII
// letter case, or one digit 0 to 5; nothing else.
std::optional<std::uint8_t> parse_level_word(std::string_view word);

struct CommandRuntime;
// The display name from the runtime's settings cell (the default without one).
std::string level_display_name(const CommandRuntime& runtime, std::uint8_t level);

}  // namespace brellix::features
