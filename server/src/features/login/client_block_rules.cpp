#include "features/login/client_block_rules.h"

#include <string>
#include <utility>

#include "support/unicode.h"

namespace brellix::features {
namespace {

// Client names arrive decoded; a name that is not valid UTF-8 is compared as
// its bytes.
std::string lowered(std::string_view text) {
  auto lower = support::lowercase_utf8(text);
  return lower ? std::move(*lower) : std::string(text);
}

bool matches(const settings::ClientBlockRule& rule, std::string_view name) {
  const std::string pattern = lowered(rule.pattern);
  switch (rule.match_mode) {
    case settings::ClientBlockMatchMode::Exact:
      return name == pattern;
    case settings::ClientBlockMatchMode::Prefix:
      return name.starts_with(pattern);
    case settings::ClientBlockMatchMode::Contains:
      return name.find(pattern) != std::string_view::npos;
  }
  return false;
}

}  // namespace

std::optional<settings::ClientBlockRule> find_client_block_rule(const std::vector<settings::ClientBlockRule>& rules,
                                                                std::string_view client_name) {
  const std::string name = lowered(client_name);
  for (const auto& rule : rules) {
    if (rule.enabled && matches(rule, name)) return rule;
  }
  return std::nullopt;
}

}  // namespace brellix::features
