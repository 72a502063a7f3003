#include "channels/anonymous_labels.h"

#include <random>

#include "channels/nickname.h"
#include "observability/event_line.h"

namespace brellix::channels {
namespace {

std::uint16_t random_start() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, kMaxAnonymousNumber - 1)(engine));
}

void numbers_exhausted() {
  observability::write_event_line("BRELLIX_ANONYMOUS_CHANNEL_DEGRADED numbers-exhausted");
}

bool number_still_held(const ChannelEntry& entry, std::uint16_t number) {
  for (const auto& [key, held] : entry.session_labels) {
    if (held == number) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint16_t> allocate_anonymous_number(std::set<std::uint16_t>& used) {
  if (used.size() >= kMaxAnonymousNumber) return std::nullopt;
  const std::uint16_t start = random_start();
  for (std::uint16_t i = 0; i < kMaxAnonymousNumber; ++i) {
    const auto number = static_cast<std::uint16_t>((start + i) % kMaxAnonymousNumber + 1);
    if (used.insert(number).second) return number;
  }
  return std::nullopt;
}

std::string anonymous_label_text(std::uint16_t number, std::string_view label) {
  std::string text = "[" + std::to_string(number) + "]";
  text.append(label);
  return text;
}

void prune_session_labels(ChannelEntry& entry) {
  if (entry.session_labels.empty()) return;
  std::unordered_set<SessionKey, SessionKeyHash> present;
  for (const auto& member : entry.members) present.insert(member.session_key);
  std::vector<std::uint16_t> released;
  for (auto it = entry.session_labels.begin(); it != entry.session_labels.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    released.push_back(it->second);
    it = entry.session_labels.erase(it);
  }
  for (const auto number : released) {
    if (!number_still_held(entry, number)) entry.used_numbers.erase(number);
  }
}

void release_session_label(ChannelEntry& entry, const SessionKey& session) {
  const auto it = entry.session_labels.find(session);
  if (it == entry.session_labels.end()) return;
  const auto number = it->second;
  entry.session_labels.erase(it);
  if (!number_still_held(entry, number)) entry.used_numbers.erase(number);
}

void assign_session_label(ChannelEntry& entry, const SessionKey& session, std::string_view nickname) {
  if (!entry.anonymous) return;
  prune_session_labels(entry);
  release_session_label(entry, session);
  const auto folded = fold_nickname(nickname);
  for (const auto& member : entry.members) {
    if (member.session_key == session || fold_nickname(member.nickname) != folded) continue;
    if (const auto held = entry.session_labels.find(member.session_key); held != entry.session_labels.end()) {
      const auto number = held->second;
      entry.session_labels[session] = number;
      return;
    }
  }
  if (const auto number = allocate_anonymous_number(entry.used_numbers)) {
    entry.session_labels[session] = *number;
  } else {
    numbers_exhausted();
  }
}

std::string session_display_name(const ChannelEntry& entry, const SessionKey& session,
                                 const ChannelMember& member, bool leech_identity) {
  if (entry.anonymous && (!leech_identity || member.level != 0)) {
    if (const auto it = entry.session_labels.find(session); it != entry.session_labels.end()) {
      return anonymous_label_text(it->second, entry.anonymous_label);
    }
  }
  return member.nickname;
}

std::string member_display_name(const ChannelEntry& entry, std::string_view nickname, std::string_view fallback,
                                bool leech_identity) {
  if (!entry.anonymous) return std::string(nickname);
  const auto folded = fold_nickname(nickname);
  for (const auto& member : entry.members) {
    if (fold_nickname(member.nickname) == folded) {
      return session_display_name(entry, member.session_key, member, leech_identity);
    }
  }
  if (const auto it = entry.nick_labels.find(folded); it != entry.nick_labels.end()) {
    return anonymous_label_text(it->second, entry.anonymous_label);
  }
  return std::string(fallback);
}

std::string assign_anonymous_label(ChannelEntry& entry, std::string_view nickname, UserLevel level,
                                   bool leech_identity) {
  if ((leech_identity && level == 0) || !entry.anonymous) return std::string(nickname);
  auto folded = fold_nickname(nickname);
  if (const auto it = entry.nick_labels.find(folded); it != entry.nick_labels.end()) {
    return anonymous_label_text(it->second, entry.anonymous_label);
  }
  prune_session_labels(entry);
  if (const auto number = allocate_anonymous_number(entry.used_numbers)) {
    entry.nick_labels.emplace(std::move(folded), *number);
    return anonymous_label_text(*number, entry.anonymous_label);
  }
  numbers_exhausted();
  return std::string(nickname);
}

}  // namespace brellix::channels
