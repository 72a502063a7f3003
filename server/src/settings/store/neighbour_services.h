// What the settings code needs from modules above it, behind a small hook
// that the texts module installs at start-up: the protocol texts (the
// default answers the empty text). Beside it, the server identity's frame
// fit. (Names are checked by the one account-name rule,
// persistence/account_name_rule.h.)
// Installing is meant for start-up; the hook is an atomic, so a lookup on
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

// Whether the greeting's server identity frames can carry `name` as both
// name and alias within `frame_limit` payload bytes (raw text): no NUL, CR
// or LF, and "anon@" + name, "version: " + the version identifier and
// "server: " + name each fit.
bool server_identity_frames_fit(std::string_view name, std::uint64_t frame_limit);

}  // namespace brellix::settings
