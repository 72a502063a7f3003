#include "channels/channel_texts.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace brellix::channels {
namespace {

struct BuiltIn {
  TextKey key;
  std::string_view text;
};

constexpr std::array kBuiltIn{
    BuiltIn{31, "Server muzzled {username} for flooding"},
    BuiltIn{34, "Welcome to the {channel_name} channel."},
    BuiltIn{64, "permission denied"},
    BuiltIn{78, "You are muzzled by server because of flooding"},
    BuiltIn{112, "{actor} kicked {target} out of channel {channel}: {reason}"},
    BuiltIn{117, "You were invited to channel {channel} by {inviter}"},
    BuiltIn{120, "{level} {actor} changed topic in channel {channel} to {topic}"},
    BuiltIn{121, "{actor} changed minimum level on channel {channel} to {level}."},
    BuiltIn{131, "; "},
    BuiltIn{132, "; this is motd for channel {channel_name}"},
    BuiltIn{133, "; format is same as in 'motd' file."},
    BuiltIn{134, "; double-quotes are not allowed here"},
    BuiltIn{135, "; "},
    BuiltIn{136, "Welcome to the {channel_name} channel."},
    BuiltIn{137, "Type \">help\" for list of built-in commands."},
    BuiltIn{138, "You are not allowed to create channels."},
    BuiltIn{139, "Channel is full"},
    BuiltIn{142, "Invalid channel name."},
    BuiltIn{157, "Too many channels"},
    BuiltIn{164, "{actor} gave {target} permission to speak on this channel."},
    BuiltIn{165, "Server {actor} gave {target} permission to speak on this channel."},
    BuiltIn{166, "{actor} unvoiced {target} in this channel."},
    BuiltIn{167, "{actor} changed limit on channel {channel} to {limit}."},
    BuiltIn{175, "Server {server_alias} set you as operator on channel {channel}."},
    BuiltIn{176, "Server {server_alias} set {username} as operator on channel {channel}."},
    BuiltIn{178, "Anonymous"},
};

class BuiltInTexts final : public ProtocolTexts {
 public:
  std::string lookup(TextKey key, ProtocolLocale) const override {
    for (const auto& entry : kBuiltIn) {
      if (entry.key == key) return std::string(entry.text);
    }
    return {};
  }
  std::string render(TextKey key, ProtocolLocale locale,
                     std::span<const TextParam> params) const override {
    return substitute_placeholders(lookup(key, locale), params);
  }
};

// Guards the installed source; readers copy the pointer and let go at once.
struct Installed {
  std::shared_mutex mutex;
  std::shared_ptr<const ProtocolTexts> texts = built_in_channel_texts();
};

Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace

std::string substitute_placeholders(std::string_view text, std::span<const TextParam> params) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find('{', at);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const auto name = text.substr(open + 1, close - open - 1);
    out.append(text.substr(at, open - at));
    const TextParam* match = nullptr;
    for (const auto& param : params) {
      if (param.name == name) {
        match = &param;
        break;
      }
    }
    if (match != nullptr) {
      out.append(match->value);
      at = close + 1;
    } else {
      out.push_back('{');
      at = open + 1;
    }
  }
  out.append(text.substr(at));
  return out;
}

std::shared_ptr<const ProtocolTexts> built_in_channel_texts() {
  static const auto texts = std::make_shared<const BuiltInTexts>();
  return texts;
}

void install_protocol_texts(std::shared_ptr<const ProtocolTexts> texts) {
  auto& state = installed();
  std::unique_lock lock(state.mutex);
  state.texts = texts ? std::move(texts) : built_in_channel_texts();
}

std::shared_ptr<const ProtocolTexts> protocol_texts() {
  auto& state = installed();
  std::shared_lock lock(state.mutex);
  return state.texts;
}

}  // namespace brellix::channels
