#include "channels/channel_registry.h"

#include <array>
#include <limits>
#include <random>

#include "channels/anonymous_labels.h"
#include "channels/nickname.h"
#include "registry/keyed_hash.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

// The SipHash keys of this process's channel maps, drawn once.
struct HashKeys {
  std::uint64_t k0;
  std::uint64_t k1;
};
const HashKeys& hash_keys() {
  static const HashKeys keys = [] {
    std::random_device device;
    const auto draw = [&] { return (std::uint64_t{device()} << 32) ^ device(); };
    const std::uint64_t k0 = draw();
    return HashKeys{k0, draw()};
  }();
  return keys;
}

bool has_visible_character(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto code_point = support::next_code_point(text, offset);
    if (!code_point) return true;  // not UTF-8: not white space either
    if (!support::is_white_space(*code_point)) return true;
  }
  return false;
}

std::unexpected<ChannelMembershipError> error(ChannelMembershipError e) { return std::unexpected(e); }

}  // namespace

// Session keys are server-made random values: the registry's fold of them
// under this process's key.
std::size_t SessionKeyHash::operator()(const SessionKey& key) const noexcept {
  return static_cast<std::size_t>(registry::session_key_hash(key) ^ hash_keys().k0);
}

std::size_t KeyedStringHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(registry::siphash13(hash_keys().k0, hash_keys().k1, text.data(), text.size()));
}

std::expected<ChannelRegistry::Guard, ChannelMembershipError> ChannelRegistry::lock() {
  auto guard = state_.lock();
  if (!guard) return error(ChannelMembershipError::LockPoisoned);
  return std::move(*guard);
}

ChannelContext new_channel_context(std::uint64_t max_payload, ProtocolLocale locale,
                                   std::shared_ptr<observability::ChannelLogWriter> channel_log) {
  ChannelContext context;
  context.channel_log = std::move(channel_log);
  context.max_payload = max_payload;
  context.locale = locale;
  return context;
}

MembershipResult<std::string> membership_key(std::string_view name) {
  if (!is_valid_channel_name(name)) return error(ChannelMembershipError::InvalidChannel);
  return fold_channel_key(name);
}

bool is_channel_operator(const ChannelEntry& entry, std::string_view nickname, UserLevel level) {
  if (level >= 2) return level >= entry.min_level;
  const auto folded = fold_nickname(nickname);
  for (const auto& op : entry.operators) {
    if (fold_nickname(op) == folded) return true;
  }
  return false;
}

bool is_channel_removable(const ChannelEntry& entry) {
  if (entry.registered || !entry.members.empty()) return false;
  for (const auto& [link, count] : entry.remote_member_counts) {
    if (count != 0) return false;
  }
  return true;
}

MembershipResult<std::uint64_t> channel_member_count(const ChannelEntry& entry) {
  std::uint64_t count = 0;
  if (!entry.members.empty()) {
    std::unordered_set<std::string, KeyedStringHash, std::equal_to<>> seen;
    seen.reserve(entry.members.size());
    for (const auto& member : entry.members) seen.insert(fold_nickname(member.nickname));
    count = seen.size();
  }
  for (const auto& [link, remote] : entry.remote_member_counts) {
    if (remote > std::numeric_limits<std::uint64_t>::max() - count) return error(ChannelMembershipError::Storage);
    count += remote;
  }
  return count;
}

ChannelEntry new_dynamic_channel_entry(std::string name, std::uint64_t sequence) {
  ChannelEntry entry;
  entry.name = std::move(name);
  entry.sequence = sequence;
  return entry;
}

MembershipResult<std::optional<ChannelSnapshot>> find_channel_snapshot(const ChannelContext& context,
                                                                       std::string_view name) {
  auto key = membership_key(name);
  if (!key) return std::unexpected(key.error());
  auto state = context.registry->lock();
  if (!state) return std::unexpected(state.error());
  const auto it = (*state)->channels.find(*key);
  if (it == (*state)->channels.end()) return std::optional<ChannelSnapshot>{};
  const auto& entry = it->second;
  return ChannelSnapshot{entry.min_level, entry.name,  entry.topic,        entry.operators, entry.voices,
                         entry.bans,      entry.modes, entry.member_limit, entry.stored};
}

MembershipQuery query_channel_membership(const ChannelContext& context, std::string_view name,
                                         std::string_view nickname, UserLevel level) {
  auto key = membership_key(name);
  if (!key) return {};
  auto state = context.registry->lock();
  if (!state) return {};
  const auto it = (*state)->channels.find(*key);
  if (it == (*state)->channels.end()) return {2, 0};
  const auto folded = fold_nickname(nickname);
  MembershipQuery answer{0, static_cast<std::uint8_t>(is_channel_operator(it->second, nickname, level) ? 1 : 0)};
  for (const auto& member : it->second.members) {
    if (fold_nickname(member.nickname) == folded) {
      answer.status = 1;
      break;
    }
  }
  return answer;
}

MembershipResult<bool> is_session_in_channel(const ChannelContext& context, std::string_view name,
                                             const SessionKey& session) {
  auto key = membership_key(name);
  if (!key) return std::unexpected(key.error());
  auto state = context.registry->lock();
  if (!state) return std::unexpected(state.error());
  const auto it = (*state)->channels.find(*key);
  if (it == (*state)->channels.end()) return false;
  for (const auto& member : it->second.members) {
    if (member.session_key == session) return true;
  }
  return false;
}

MembershipResult<bool> is_nick_in_channel(const ChannelContext& context, std::string_view name,
                                          std::string_view nickname) {
  auto key = membership_key(name);
  if (!key) return std::unexpected(key.error());
  auto state = context.registry->lock();
  if (!state) return std::unexpected(state.error());
  const auto it = (*state)->channels.find(*key);
  if (it == (*state)->channels.end()) return false;
  const auto folded = fold_nickname(nickname);
  for (const auto& member : it->second.members) {
    if (fold_nickname(member.nickname) == folded) return true;
  }
  return false;
}

MembershipResult<std::optional<std::string>> channel_name_if_member(const ChannelContext& context,
                                                                    std::string_view name,
                                                                    const SessionKey& session) {
  auto state = context.registry->lock();
  if (!state) return std::unexpected(state.error());
  if (!is_valid_channel_name(name)) return std::optional<std::string>{};
  const auto it = (*state)->channels.find(fold_channel_key(name));
  if (it == (*state)->channels.end()) return std::optional<std::string>{};
  for (const auto& member : it->second.members) {
    if (member.session_key == session) return std::optional<std::string>(it->second.name);
  }
  return std::optional<std::string>{};
}

const ChannelKeySet& SessionChannelKeys::empty() {
  static const ChannelKeySet none;
  return none;
}

MembershipResult<void> register_channel_session(const ChannelContext& context, const SessionKey& session) {
  auto state = context.registry->lock();
  if (!state) return std::unexpected(state.error());
  (*state)->session_channels.try_emplace(session);
  return {};
}

MembershipResult<void> sync_registered_channels(RegistryState& state, const RegisteredChannelSnapshot& snapshot,
                                                ProtocolLocale locale) {
  if (snapshot.revision < 0 || static_cast<std::uint64_t>(snapshot.revision) < state.installed_revision) {
    return {};
  }
  ChannelKeySet keys;
  std::vector<std::string> ordered_keys;
  ordered_keys.reserve(snapshot.channels.size());
  for (const auto& definition : snapshot.channels) {
    if (!is_valid_channel_name(definition.name)) return error(ChannelMembershipError::Encoding);
    ordered_keys.push_back(fold_channel_key(definition.name));
    keys.insert(ordered_keys.back());
  }
  for (std::size_t i = 0; i < snapshot.channels.size(); ++i) {
    const auto& definition = snapshot.channels[i];
    auto it = state.channels.find(ordered_keys[i]);
    if (it == state.channels.end()) {
      if (state.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
        return error(ChannelMembershipError::Storage);
      }
      it = state.channels.emplace(ordered_keys[i], new_dynamic_channel_entry(definition.name, state.next_sequence++))
               .first;
    }
    auto& entry = it->second;
    entry.name = definition.name;
    entry.topic = definition.topic;
    entry.motd = definition.motd;
    entry.min_level = definition.min_level;
    entry.member_limit = definition.member_limit;
    entry.is_private = definition.is_private;
    entry.operators = definition.operators;
    entry.voices = definition.voices;
    entry.registered = true;
    entry.stored = true;
    entry.modes = kModeRegistered | (definition.is_private ? kModePrivate : 0) |
                  (definition.is_moderated ? kModeModerated : 0) | (definition.is_topic_changeable ? kModeTopic : 0);
    if (entry.anonymous && !definition.is_anonymous) {
      entry.used_numbers.clear();
      entry.session_labels.clear();
      entry.nick_labels.clear();
      entry.anonymous = false;
    } else if (!entry.anonymous) {
      entry.anonymous = definition.is_anonymous;
      if (entry.anonymous) {
        for (std::size_t m = 0; m < entry.members.size(); ++m) {
          const auto session = entry.members[m].session_key;
          const auto nickname = entry.members[m].nickname;
          assign_session_label(entry, session, nickname);
        }
      }
    }
    entry.anonymous_label = has_visible_character(definition.anonymous_label)
                                ? definition.anonymous_label
                                : std::string(texts::lookup_protocol_text(texts::Key::ANONYMOUS_LABEL, locale));
  }
  for (auto it = state.channels.begin(); it != state.channels.end();) {
    const auto& entry = it->second;
    const bool stale = entry.stored && !keys.contains(it->first);
    bool occupied = !entry.members.empty();
    for (const auto& [link, count] : entry.remote_member_counts) occupied = occupied || count != 0;
    if (stale && !occupied) {
      it = state.channels.erase(it);
    } else {
      ++it;
    }
  }
  state.installed_revision = static_cast<std::uint64_t>(snapshot.revision);
  return {};
}

MembershipResult<void> apply_registered_channels(const ChannelContext& context,
                                                 const RegisteredChannelSnapshot& snapshot) {
  auto state = context.registry->lock();
  if (!state) return std::unexpected(state.error());
  if (auto installed = sync_registered_channels(**state, snapshot, context.locale); !installed) return installed;
  ++(*state)->generation;
  return {};
}

MembershipResult<std::size_t> channel_count(const ChannelContext& context) {
  auto state = context.registry->lock();
  if (!state) return std::unexpected(state.error());
  return (*state)->channels.size();
}

MembershipResult<std::uint64_t> registry_generation(const ChannelContext& context) {
  auto state = context.registry->lock();
  if (!state) return std::unexpected(state.error());
  return (*state)->generation;
}

void commit_prepared_channels(PreparedChannelState prepared) {
  auto& state = *prepared.guard_;
  state.channels.swap(prepared.working_.channels);
  state.session_channels.swap(prepared.working_.session_channels);
  state.next_sequence = prepared.working_.next_sequence;
  state.installed_revision = prepared.working_.installed_revision;
  state.generation = prepared.working_.generation;
}

}  // namespace brellix::channels
