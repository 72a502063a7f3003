// Names a user may not take because they would impersonate the server, its
// services or its staff: the service and staff words, the level display
// names, the login-notice sender, the operator's forbidden fragments and,
// in a guild, the guild's keywords and its peers' users.
// Any task; each test takes one lock at a time, only to compare.
#pragma once

#include <string_view>

#include "effects/command_runtime.h"

namespace brellix::effects {

bool is_reserved_nick_word(const CommandRuntime& runtime, std::string_view nick);
// Also the guild's keywords and the users its peers report.
bool is_nick_reserved(const CommandRuntime& runtime, std::string_view nick);
// Also the guild's keywords, without asking who is online there.
bool is_nick_reserved_by_name(const CommandRuntime& runtime, std::string_view nick);

// True when the lower-cased text contains a keyword; a keyword of fewer than
// 3 characters only when enclosed in parentheses.
bool matches_any_keyword(std::string_view lowered, const std::vector<std::string>& keywords);

}  // namespace brellix::effects
