#include "features/channels/channel_modes.h"

namespace brellix::features {
namespace {

struct ModeWord {
  std::uint64_t bit;
  std::string_view name;
  std::string_view short_word;
  std::string_view long_word;
};

// In change order.
constexpr ModeWord kModes[] = {
    {kChannelModePrivate, "PRIVATE", "p", "private"},
    {kChannelModeModerated, "MODERATED", "m", "moderated"},
    {kChannelModeTopic, "TOPIC", "t", "topic"},
    {kChannelModeRegistered, "REGISTERED", "r", "registered"},
};

constexpr std::uint64_t kListingOrder[] = {kChannelModeRegistered, kChannelModePrivate, kChannelModeModerated,
                                           kChannelModeTopic};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view name_of(std::uint64_t bit) {
  for (const auto& mode : kModes) {
    if (mode.bit == bit) return mode.name;
  }
  return {};
}

}  // namespace

std::uint64_t apply_mode_words(std::uint64_t bits, const std::vector<std::string_view>& words) {
  for (auto raw : words) {
    if (raw.size() < 2 || (raw[0] != '+' && raw[0] != '-')) continue;
    const bool set = raw[0] == '+';
    const auto word = ascii_lower(raw.substr(1));
    for (const auto& mode : kModes) {
      if (word != mode.short_word && word != mode.long_word) continue;
      bits = set ? (bits | mode.bit) : (bits & ~mode.bit);
      break;
    }
  }
  return bits;
}

std::string channel_mode_changes_text(std::uint64_t before, std::uint64_t after) {
  std::string text;
  for (const auto& mode : kModes) {
    if (((before ^ after) & mode.bit) == 0) continue;
    text.push_back(' ');
    text.push_back((after & mode.bit) != 0 ? '+' : '-');
    text += mode.name;
  }
  return text;
}

std::string channel_modes_text(std::uint64_t bits) {
  std::string text;
  for (auto bit : kListingOrder) {
    if ((bits & bit) == 0) continue;
    if (!text.empty()) text.push_back(' ');
    text += name_of(bit);
  }
  return text.empty() ? std::string("<empty>") : text;
}

}  // namespace brellix::features
