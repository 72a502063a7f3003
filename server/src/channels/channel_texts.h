// The catalogue texts that channel code renders (default topics, channel
// messages of the day, operator and refusal notices, anonymous labels), as a
// small interface over the protocol-text catalogue. The process has one
// installed source; until the catalogue and its language packs are wired in,
// the built-in English texts of the keys below answer for every locale.
// Thread-safety: `install_protocol_texts` and `protocol_texts` may be called
// from any thread; an installed source must itself be safe to share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "settings/settings_enums.h"

namespace brellix::channels {

using settings::ProtocolLocale;
using TextKey = std::uint16_t;

namespace text_key {
inline constexpr TextKey kDynamicChannelTopic = 34;
inline constexpr TextKey kFloodMuzzleMember = 31;
inline constexpr TextKey kPermissionDeniedBody = 64;
inline constexpr TextKey kFloodMuzzleTarget = 78;
inline constexpr TextKey kChannelKick = 112;
inline constexpr TextKey kChannelInviteNotice = 117;
inline constexpr TextKey kChannelTopic = 120;
inline constexpr TextKey kChannelLevel = 121;
inline constexpr TextKey kChannelMotd0 = 131;  // to 137
inline constexpr TextKey kChannelCreateDenied = 138;
inline constexpr TextKey kChannelFull = 139;
inline constexpr TextKey kInvalidChannel = 142;
inline constexpr TextKey kTooManyChannels = 157;
inline constexpr TextKey kVoice4 = 164;
inline constexpr TextKey kVoice5 = 165;
inline constexpr TextKey kDevoice5 = 166;
inline constexpr TextKey kChannelLimitWallop = 167;
inline constexpr TextKey kServerChanopSelf = 175;
inline constexpr TextKey kServerChanop = 176;
inline constexpr TextKey kAnonymousLabel = 178;
}  // namespace text_key

struct TextParam {
  std::string_view name;
  std::string_view value;
};

class ProtocolTexts {
 public:
  virtual ~ProtocolTexts() = default;
  // The text of the key, unrendered.
  virtual std::string lookup(TextKey key, ProtocolLocale locale) const = 0;
  // The text with every {name} replaced by its value; never fails.
  virtual std::string render(TextKey key, ProtocolLocale locale,
                             std::span<const TextParam> params) const = 0;
};

// Replaces every "{name}" of the given names; other braces stay as written.
std::string substitute_placeholders(std::string_view text, std::span<const TextParam> params);

// The built-in English texts of the keys channel code uses.
std::shared_ptr<const ProtocolTexts> built_in_channel_texts();

void install_protocol_texts(std::shared_ptr<const ProtocolTexts> texts);
// The installed source (the built-in texts until one is installed). The
// returned reference stays valid while the caller holds it.
std::shared_ptr<const ProtocolTexts> protocol_texts();

inline std::string render_text(TextKey key, ProtocolLocale locale,
                               std::initializer_list<TextParam> params) {
  return protocol_texts()->render(key, locale, std::span<const TextParam>(params.begin(), params.size()));
}
inline std::string lookup_text(TextKey key, ProtocolLocale locale) {
  return protocol_texts()->lookup(key, locale);
}

}  // namespace brellix::channels
