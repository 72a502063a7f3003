// The family setters: the only way a writer changes a copy of the settings
// snapshot. Each takes the snapshot by value with the family's new values and
// returns it with exactly its fields replaced, or InvalidSettings (the
// snapshot is then dropped; copy it first when it is still needed). They
// never touch the database. Pure; safe from any thread (hashing is slow:
// call hash_common_password and apply_login_settings with a new password on
// the blocking pool).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/store/open_nap_settings.h"

namespace brellix::settings {

// The command words an invite alias may not take, besides "point".
extern const std::array<std::string_view, 49> kReservedInviteWords;

SettingsResult<OpenNapSettings> apply_listener_settings(OpenNapSettings settings,
                                                        std::vector<SocketEndpoint> endpoints,
                                                        std::uint64_t max_sessions, LoginTimeout login_timeout);

SettingsResult<OpenNapSettings> apply_login_settings(OpenNapSettings settings, bool allow_unregistered,
                                                     std::uint64_t unregistered_level, bool password_required,
                                                     std::optional<std::string> new_common_password);

SettingsResult<OpenNapSettings> apply_consent_settings(OpenNapSettings settings, ConsentSettings consent);

SettingsResult<OpenNapSettings> apply_force_enter_rules(OpenNapSettings settings, ForceEnterSettings force_enter);

SettingsResult<OpenNapSettings> apply_announcement_settings(OpenNapSettings settings, bool enabled,
                                                            std::uint16_t interval_days,
                                                            std::uint32_t max_deliveries, std::string sender,
                                                            std::string body);

SettingsResult<OpenNapSettings> apply_login_notice_settings(OpenNapSettings settings, bool enabled,
                                                            std::string sender, std::string body);

SettingsResult<OpenNapSettings> apply_update_check_settings(OpenNapSettings settings, bool enabled,
                                                            std::string_view endpoint);

SettingsResult<OpenNapSettings> set_display_name(OpenNapSettings settings, std::string_view name);

SettingsResult<OpenNapSettings> set_invite_alias(OpenNapSettings settings, std::string_view alias);

// Never refuses: a trimmed name of 1 to 64 bytes of ASCII letters, digits,
// '-' and '_' is stored, anything else stores the empty name.
OpenNapSettings set_protocol_language_name(OpenNapSettings settings, std::string_view name);

OpenNapSettings set_keyword_autojoin(OpenNapSettings settings, bool enabled, std::string prefix);

OpenNapSettings set_motd(OpenNapSettings settings, std::string motd);

// The five chat flood values at once; InvalidSettings when any of the four
// numbers is 0, whether or not flood control is on.
SettingsResult<OpenNapSettings> set_chat_flood_settings(OpenNapSettings settings, bool enabled,
                                                        std::uint32_t window_seconds, std::uint32_t same_message_count,
                                                        std::uint32_t total_message_count, std::uint32_t mute_minutes);

SettingsResult<OpenNapSettings> apply_client_block_rules(OpenNapSettings settings,
                                                         std::vector<ClientBlockRule> rules);

SettingsResult<OpenNapSettings> apply_role_display_names(OpenNapSettings settings, RoleLabelSet labels);

enum class ServerNameCheck : std::uint8_t {
  Accepted,
  Empty,
  ControlCharacter,
  DoubleQuote,
  NotCp932,
  FrameTooLarge,
};
// The checks in this order; the first failure is the answer.
ServerNameCheck check_server_name(std::string_view name, std::uint64_t frame_limit);

// The server name from a text that comes from elsewhere (the dynamic-DNS
// primary host, an imported configuration, the server-name page): trimmed at
// both ends, then set when check_server_name accepts it; InvalidSettings
// otherwise (a text CP932 cannot carry among them).
SettingsResult<OpenNapSettings> apply_checked_settings_text(OpenNapSettings settings, std::string_view text);

// At most 1024 bytes, no byte below 32 and no 127; the Argon2id hash, which
// must pass check_common_password_hash.
SettingsResult<std::string> hash_common_password(std::string_view password);

// The stored hash when it is an Argon2id PHC string with v=19, m=19456, t=2,
// p=1 and a 32-byte output; else InvalidSettings.
SettingsResult<std::string> check_common_password_hash_text(std::string hash);

}  // namespace brellix::settings
