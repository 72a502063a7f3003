// The login settings page's word for the level of unregistered users. Its
// codes are not the stored level numbers (0 Leech, 1 User): convert by
// meaning. Plain data; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "settings/settings_enums.h"

namespace brellix::settings {

enum class UnregisteredLevel : std::uint8_t { User, Leech };

template <>
struct EnumWords<UnregisteredLevel> {
  static constexpr std::array<std::string_view, 2> kWords{"user", "leech"};
};

}  // namespace brellix::settings
