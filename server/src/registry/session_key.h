// Identities of terminals: the `SessionId` of one session (a random
// version-4 UUID), the `SessionKey` that adds the registry's generation so a
// reused id never matches an older terminal, and the name key under which
// users are looked up. Plain values, safe to copy to any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brellix::registry {

struct SessionId {
  std::array<std::uint8_t, 16> bytes{};

  // 16 bytes from the system random source with the version-4 and RFC 4122
  // variant bits set. A failing random source ends the process: a session
  // must never receive a guessable id.
  static SessionId random();

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string text() const;
  // "SessionId([18, 52, ...])" with all 16 numbers.
  std::string debug_text() const;

  friend auto operator<=>(const SessionId&, const SessionId&) = default;
};

struct SessionKey {
  SessionId session_id;
  std::uint64_t generation = 0;

  friend auto operator<=>(const SessionKey&, const SessionKey&) = default;
};

// The hash of a session id, and of a session key, for maps keyed by them.
// Every id is drawn by the server from the system random source (random()
// above) and none is ever taken from a client or a peer, so its bytes are
// already uniform and nobody can pick ids that collide: folding its two
// halves is as good as a keyed hash of the bytes, at a few instructions
// where SipHash costs a few hundred. A hash of text that outside input
// chooses (a nick, a channel) stays keyed.
inline std::uint64_t session_id_hash(const SessionId& id) noexcept {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  for (int i = 0; i < 8; ++i) {
    low |= static_cast<std::uint64_t>(id.bytes[i]) << (8 * i);
    high |= static_cast<std::uint64_t>(id.bytes[8 + i]) << (8 * i);
  }
  // The version and variant bits sit in bytes 6 and 8; the fold puts a random
  // byte over each of them.
  return low ^ high;
}
inline std::uint64_t session_key_hash(const SessionKey& key) noexcept {
  return session_id_hash(key.session_id) ^ (key.generation * 0x9E3779B97F4A7C15ULL);
}

// The user name with every character replaced by its Unicode lower-case
// mapping, one character at a time (no context rules). Text that is not
// valid UTF-8 folds its ASCII letters only. The same key as the stored
// accounts' username key, so a terminal and its account always agree.
std::string name_key(std::string_view name);
// Whether `key` is `name_key(name)`. An ASCII name is compared letter by
// letter without building its key.
bool is_name_key_of(std::string_view name, std::string_view key);

// The name key, a NUL byte and the SessionId text: one committed terminal in
// the directory and in the published summaries.
std::string terminal_key_text(std::string_view name_key, const SessionId& id);

}  // namespace brellix::registry
