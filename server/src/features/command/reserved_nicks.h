// Names a user may not take because they would impersonate the server, its
// services or its staff: the service and staff words, the level display
// names, the login-notice sender, the operator's forbidden fragments and,
// in a guild, the guild's keywords and its peers' users.
// Any task; each test takes one lock at a time, only to compare.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"

namespace brellix::features {

// The inputs of the reserved-name rule: the login-notice sender, the six
// level display names and the user-id deny check (empty when the list is
// off). The running server builds it from its runtime, the import's
// planning from a target's stored settings.
struct ReservedNameRules {
  std::optional<std::string> login_message_sender;
  std::array<std::string, 6> level_names;
  std::function<bool(std::string_view)> denied;
};
// True when the name's key is a service or staff word, a level name or the
// sender, or the deny check refuses it.
bool is_reserved_by_name_rules(const ReservedNameRules& rules, std::string_view nick);

bool is_reserved_nick_word(const CommandRuntime& runtime, std::string_view nick);
// Also the guild's keywords and the users its peers report.
bool is_nick_reserved(const CommandRuntime& runtime, std::string_view nick);
// The same for a name whose key (`registry::name_key(nick)`) the caller
// already holds.
bool is_nick_key_reserved(const CommandRuntime& runtime, std::string_view nick, std::string_view key);
// Also the guild's keywords, without asking who is online there.
bool is_nick_reserved_by_name(const CommandRuntime& runtime, std::string_view nick);

// True when the lower-cased text contains a keyword; a keyword of fewer than
// 3 characters only when enclosed in parentheses.
bool matches_any_keyword(std::string_view lowered, const std::vector<std::string>& keywords);

}  // namespace brellix::features
