// Channel mode words ("+private", "-m", ...) applied to the four mode bits,
// the two texts built from bits (the changes of the operators' mode notice
// and the modes of a mode query), and the command word of a channel text
// that starts with ">". Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::features {

inline constexpr std::uint64_t kChannelModeRegistered = 0x1;
inline constexpr std::uint64_t kChannelModePrivate = 0x2;
inline constexpr std::uint64_t kChannelModeModerated = 0x4;
inline constexpr std::uint64_t kChannelModeTopic = 0x8;

// Each known word (ASCII case ignored) sets or clears its bit, later words
// winning; unknown words are ignored and other bits left alone.
std::uint64_t apply_mode_words(std::uint64_t bits, const std::vector<std::string_view>& words);

// " -PRIVATE +MODERATED": one entry per differing bit with a leading space,
// in the order PRIVATE, MODERATED, TOPIC, REGISTERED; empty when equal.
std::string channel_mode_changes_text(std::uint64_t before, std::uint64_t after);

// "REGISTERED PRIVATE MODERATED TOPIC" for the bits that are set; "<empty>".
std::string channel_modes_text(std::uint64_t bits);

}  // namespace brellix::features
