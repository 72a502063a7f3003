#include "features/command/reserved_nicks.h"

#include <algorithm>
#include <array>

#include "features/command/level_names.h"
#include "registry/session_key.h"
#include "settings/store/settings_control.h"
#include "support/unicode.h"

namespace brellix::features {
namespace {

constexpr std::array<std::string_view, 16> kReservedWords = {
    "operserv", "chanserv", "operator", "nickserv", "msgserv", "leech",   "user", "moderator",
    "mod",      "admin",    "administrator", "elite", "server", "channel", "root", "console",
};

std::size_t character_count(std::string_view utf8) {
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    if (!support::next_code_point(utf8, offset)) return utf8.size();
    ++count;
  }
  return count;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether `name` has the key `lowered`. The key of an ASCII name is its
// ASCII lower case, compared letter by letter without building it; a name
// beyond ASCII takes its full key (a character outside ASCII may fold to an
// ASCII letter).
bool has_key(std::string_view name, std::string_view lowered) {
  if (is_ascii(name)) {
    return name.size() == lowered.size() &&
           std::equal(name.begin(), name.end(), lowered.begin(), [](char mixed, char lower) {
             return (mixed >= 'A' && mixed <= 'Z' ? static_cast<char>(mixed - 'A' + 'a') : mixed) == lower;
           });
  }
  return registry::name_key(name) == lowered;
}

// The rule on the name's key `lowered`, its inputs read where they are
// kept: `sender_has` and `level_named` tell whether the login-notice sender
// or one of the level names has the key, `denied` is the deny check. Each
// is asked only when the ones before it did not decide.
template <typename SenderHas, typename LevelNamed, typename Denied>
bool reserved_key(std::string_view lowered, SenderHas sender_has, LevelNamed level_named, Denied denied) {
  if (sender_has()) return true;
  for (auto word : kReservedWords) {
    if (lowered == word) return true;
  }
  return level_named() || denied();
}

// Steps 1 and 2 on the name's key `lowered`: the sender of the login
// message, the service and staff words, the level names and the deny check.
// The sender and the names are compared in their settings cells, not copied
// out of them.
bool reserved_word_key(const CommandRuntime& runtime, std::string_view nick, std::string_view lowered) {
  auto sender_has = [&] {
    if (!runtime.settings) return false;
    auto sender = runtime.settings->login_message_sender.read();
    return sender && has_key(**sender, lowered);
  };
  // The level names of the settings; the default ones without settings or
  // when their cell is unreadable.
  auto level_named = [&] {
    if (runtime.settings) {
      if (auto names = runtime.settings->level_names.read()) {
        return std::any_of((**names).begin(), (**names).end(),
                           [&](const std::string& name) { return has_key(name, lowered); });
      }
    }
    for (std::uint8_t level = 0; level < 6; ++level) {
      if (has_key(default_level_name(level), lowered)) return true;
    }
    return false;
  };
  auto denied = [&] { return runtime.user_id_deny_list && (*runtime.user_id_deny_list)(nick); };
  return reserved_key(lowered, sender_has, level_named, denied);
}

// Steps 1 to 3: the words, the names, the fragments and the guild keywords.
bool reserved_by_rules(const CommandRuntime& runtime, std::string_view nick, std::string_view lowered) {
  if (reserved_word_key(runtime, nick, lowered)) return true;
  if (!runtime.guild) return false;
  const auto matched = runtime.guild->name_keywords_match(
      [lowered](const std::vector<std::string>& keywords) { return matches_any_keyword(lowered, keywords); });
  return !matched || *matched;
}

}  // namespace

bool matches_any_keyword(std::string_view lowered, const std::vector<std::string>& keywords) {
  for (const auto& keyword : keywords) {
    if (keyword.empty()) continue;
    if (character_count(keyword) < 3) {
      std::string enclosed = "(" + keyword + ")";
      if (lowered.find(enclosed) != std::string_view::npos) return true;
    } else if (lowered.find(keyword) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool is_reserved_by_name_rules(const ReservedNameRules& rules, std::string_view nick) {
  const std::string lowered = registry::name_key(nick);
  return reserved_key(
      lowered, [&] { return rules.login_message_sender && has_key(*rules.login_message_sender, lowered); },
      [&] {
        return std::any_of(rules.level_names.begin(), rules.level_names.end(),
                           [&](const std::string& name) { return has_key(name, lowered); });
      },
      [&] { return rules.denied && rules.denied(nick); });
}

bool is_reserved_nick_word(const CommandRuntime& runtime, std::string_view nick) {
  return reserved_word_key(runtime, nick, registry::name_key(nick));
}

bool is_nick_reserved(const CommandRuntime& runtime, std::string_view nick) {
  return is_nick_key_reserved(runtime, nick, registry::name_key(nick));
}

bool is_nick_key_reserved(const CommandRuntime& runtime, std::string_view nick, std::string_view key) {
  if (reserved_by_rules(runtime, nick, key)) return true;
  if (!runtime.guild) return false;
  auto present = runtime.guild->presence_contains(key);
  return !present || *present;
}

bool is_nick_reserved_by_name(const CommandRuntime& runtime, std::string_view nick) {
  return reserved_by_rules(runtime, nick, registry::name_key(nick));
}

}  // namespace brellix::features
