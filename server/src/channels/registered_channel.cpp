#include "channels/registered_channel.h"

#include <unordered_set>

#include "channels/nickname.h"
#include "encoding/cp932.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

std::unexpected<ChannelError> invalid() { return std::unexpected(ChannelError(ChannelErrorKind::InvalidChannel)); }

bool is_cp932_lead(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_valid_channel_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxChannelNameBytes) return false;
  for (const char c : name) {
    if (c == '\0' || c == '\n' || c == '\r') return false;
  }
  return true;
}

std::string fold_channel_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool keeps_other_channel(std::string_view dropped_key, std::string_view stored_name) {
  return is_valid_channel_name(stored_name) && fold_channel_key(stored_name) != dropped_key;
}

std::expected<std::string, ChannelError> channel_key_from_name(std::string_view name) {
  if (!is_valid_channel_name(name)) return invalid();
  return fold_channel_key(name);
}

std::expected<std::string, ChannelError> normalize_channel_name(std::string_view text) {
  auto encoded = encoding::encode_cp932(text);
  if (!encoded) return invalid();
  std::string_view bytes = *encoded;
  while (!bytes.empty() && static_cast<unsigned char>(bytes.front()) < 0x21) bytes.remove_prefix(1);
  while (!bytes.empty() && static_cast<unsigned char>(bytes.back()) < 0x21) bytes.remove_suffix(1);
  if (bytes.empty() || bytes.size() > kMaxChannelNameBytes) return invalid();
  std::string name;
  const auto first = static_cast<unsigned char>(bytes.front());
  if (first != '#' && !is_ascii_alnum(first)) name.push_back('#');
  name.append(bytes);
  std::erase(name, '"');
  if (name.empty()) return invalid();
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x21; });
  if (name.size() > kMaxChannelNameBytes) {
    std::size_t kept = 0;
    while (kept < name.size()) {
      const std::size_t width = is_cp932_lead(static_cast<unsigned char>(name[kept])) ? 2 : 1;
      if (kept + width > kMaxChannelNameBytes) break;
      kept += width;
    }
    name.resize(kept);
  }
  if (name.empty() || name.find('#', 1) != std::string::npos) return invalid();
  auto decoded = encoding::decode_cp932(name);
  if (!decoded) return invalid();
  return std::move(*decoded);
}

std::string prefix_channel_hash(std::string_view name, bool hash_wanted) {
  if (hash_wanted && (name.empty() || name.front() != '#')) return "#" + std::string(name);
  return std::string(name);
}

std::expected<RegisteredChannel, ChannelError> new_registered_channel(
    std::string_view name, std::string_view topic, bool is_private, UserLevel min_level,
    std::uint16_t member_limit) {
  if (!is_valid_channel_name(name) || member_limit < 2) return invalid();
  RegisteredChannel record;
  record.name = std::string(name);
  record.topic = std::string(topic);
  record.is_private = is_private;
  record.min_level = min_level;
  record.member_limit = member_limit;
  record.is_topic_changeable = !topic.empty();
  return record;
}

std::expected<RegisteredChannel, ChannelError> new_registered_channel_from_bytes(
    std::string_view name, std::string_view topic, bool is_private, UserLevel min_level,
    std::uint16_t member_limit) {
  auto normalized = normalize_channel_name(name);
  if (!normalized) return std::unexpected(normalized.error());
  if (!encoding::encode_cp932(topic) || member_limit < 2) return invalid();
  return new_registered_channel(*normalized, topic, is_private, min_level, member_limit);
}

std::expected<RegisteredChannel, ChannelError> new_default_registered_channel(
    std::string_view name, ProtocolLocale locale) {
  if (!is_valid_channel_name(name)) return invalid();
  const auto topic = texts::render_protocol_text(texts::Key::DYNAMIC_CHANNEL_TOPIC, locale, {{"channel_name", name}});
  auto record = new_registered_channel(name, topic, false, 1, 100);
  if (!record) return record;
  record->is_moderated = false;
  record->is_topic_changeable = false;
  return record;
}

RegisteredChannel fill_channel_default_texts(RegisteredChannel record, ProtocolLocale locale) {
  if (record.topic.empty()) {
    record.topic = texts::render_protocol_text(texts::Key::DYNAMIC_CHANNEL_TOPIC, locale, {{"channel_name", record.name}});
  }
  if (record.motd.empty()) record.motd = render_default_channel_motd(record.name, locale);
  return record;
}

std::string render_default_channel_motd(std::string_view channel_name, ProtocolLocale locale) {
  using texts::Key;
  constexpr Key kLines[] = {Key::CHANNEL_MOTD_0, Key::CHANNEL_MOTD_1, Key::CHANNEL_MOTD_2, Key::CHANNEL_MOTD_3,
                            Key::CHANNEL_MOTD_4, Key::CHANNEL_MOTD_5, Key::CHANNEL_MOTD_6};
  std::string motd;
  for (const Key key : kLines) {
    if (key != Key::CHANNEL_MOTD_0) motd.push_back('\n');
    if (key == Key::CHANNEL_MOTD_1 || key == Key::CHANNEL_MOTD_5) {
      motd += texts::render_protocol_text(key, locale, {{"channel_name", channel_name}});
    } else {
      motd += texts::lookup_protocol_text(key, locale);
    }
  }
  return motd;
}

bool is_valid_nickname_list(const std::vector<std::string>& nicknames, bool wide) {
  std::unordered_set<std::string> folded;
  folded.reserve(nicknames.size());
  for (const auto& nickname : nicknames) {
    if (!is_valid_nickname(nickname, wide)) return false;
    if (!folded.insert(fold_nickname(nickname)).second) return false;
  }
  return true;
}

std::expected<void, ChannelError> set_channel_operators(RegisteredChannel& record,
                                                        std::vector<std::string> nicknames,
                                                        bool wide) {
  if (!is_valid_nickname_list(nicknames, wide)) return invalid();
  record.operators = std::move(nicknames);
  return {};
}

std::expected<void, ChannelError> set_channel_voices(RegisteredChannel& record,
                                                     std::vector<std::string> nicknames, bool wide) {
  if (!is_valid_nickname_list(nicknames, wide)) return invalid();
  record.voices = std::move(nicknames);
  return {};
}

std::expected<RegisteredChannel, ChannelError> with_channel_operators(
    const RegisteredChannel& record, const std::vector<std::string>& nicknames, bool wide) {
  RegisteredChannel copy = record;
  if (auto set = set_channel_operators(copy, nicknames, wide); !set) return std::unexpected(set.error());
  return copy;
}

std::expected<RegisteredChannel, ChannelError> with_channel_voices(
    const RegisteredChannel& record, const std::vector<std::string>& nicknames, bool wide) {
  RegisteredChannel copy = record;
  if (auto set = set_channel_voices(copy, nicknames, wide); !set) return std::unexpected(set.error());
  return copy;
}

}  // namespace brellix::channels
