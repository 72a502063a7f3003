// What the settings code needs from modules above it, behind small hooks
// that those modules install at start-up: the protocol texts (the default
// answers the empty text) and the account-name rule (the default is the
// built-in rule below; the runtime bootstrap installs the accounts module's
// rule in its place).
// Installing is meant for start-up; the hooks are atomics, so a lookup on
// another thread sees either the old or the new function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings_enums.h"

namespace brellix::settings {

// The protocol texts the settings use, by their catalogue keys.
inline constexpr std::string_view kInviteAliasText = "INVITE_ALIAS";
inline constexpr std::string_view kConsentAcceptPhraseText = "CONSENT_ACCEPT_PHRASE";
inline constexpr std::string_view kConsentDefaultBodyText = "CONSENT_DEFAULT_BODY";

using ProtocolTextLookup = std::string (*)(std::string_view key, ProtocolLocale locale);
// nullptr restores the default.
void install_protocol_text_lookup(ProtocolTextLookup lookup);
std::string lookup_protocol_text(std::string_view key, ProtocolLocale locale);

using AccountNameCheck = bool (*)(std::string_view name, bool wide);
// nullptr restores the built-in rule.
void install_account_name_check(AccountNameCheck check);
// The installed rule: true when `name` is a valid account name in strict
// (ASCII) or wide mode.
bool account_name_is_valid(std::string_view name, bool wide);

// The built-in rule: 1 to 50 bytes; strict mode: only A-Z a-z 0-9 and
// $-@[]^_{}; wide mode: no U+3000, no "{\rtf" in any ASCII case, nothing
// below U+0022 and no U+007F, not address-like (a full stop and only digits
// and .*?-, or an IPv6 address with or without a prefix length), and
// representable in CP932.
bool builtin_account_name_is_valid(std::string_view name, bool wide);

// Whether the greeting's server identity frames can carry `name` as both
// name and alias within `frame_limit` payload bytes (raw text): no NUL, CR
// or LF, and "anon@" + name, "version: " + the version identifier and
// "server: " + name each fit.
bool server_identity_frames_fit(std::string_view name, std::uint64_t frame_limit);

}  // namespace brellix::settings
