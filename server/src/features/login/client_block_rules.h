// Client block rules: the administrator's list of client programs refused at
// login, matched in list order against the announced client name with full
// Unicode lower-casing. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "settings/client_block.h"

namespace brellix::features {

// The first enabled rule that matches the client name (exact, prefix or
// contained, both sides lower-cased); none without one.
std::optional<settings::ClientBlockRule> find_client_block_rule(const std::vector<settings::ClientBlockRule>& rules,
                                                                std::string_view client_name);

}  // namespace brellix::features
