#include "features/login/client_block_rules.h"

#include <gtest/gtest.h>

namespace brellix::features {
namespace {

using settings::ClientBlockMatchMode;
using settings::ClientBlockRule;

ClientBlockRule rule(std::string pattern, ClientBlockMatchMode mode, bool enabled = true, std::string comment = "") {
  return ClientBlockRule{enabled, std::move(pattern), mode, "", std::move(comment)};
}

TEST(ClientBlockRules, MatchModesInListOrder) {
  struct Case {
    std::vector<ClientBlockRule> rules;
    std::string_view client;
    std::optional<std::string> comment;  // of the matching rule
  };
  const Case cases[] = {
      {{rule("TestClient", ClientBlockMatchMode::Prefix, true, "p")}, "testclient 3.31", "p"},
      {{rule("TestClient", ClientBlockMatchMode::Prefix, true, "p")}, "TESTCLIENT", "p"},
      {{rule("TestClient", ClientBlockMatchMode::Prefix, true, "p")}, "xtestclient", std::nullopt},
      {{rule("tool", ClientBlockMatchMode::Contains, true, "c")}, "naptool", "c"},
      {{rule("naptool", ClientBlockMatchMode::Exact, true, "e")}, "naptool 3.31", std::nullopt},
      {{rule("naptool", ClientBlockMatchMode::Exact, true, "e")}, "NapTool", "e"},
      {{rule("ÄPFEL", ClientBlockMatchMode::Exact, true, "u")}, "äpfel", "u"},
      {{rule("nap", ClientBlockMatchMode::Prefix, false, "off"), rule("nap", ClientBlockMatchMode::Contains, true, "on")},
       "napster",
       "on"},
      {{rule("a", ClientBlockMatchMode::Contains, true, "first"), rule("ab", ClientBlockMatchMode::Prefix, true, "second")},
       "abc",
       "first"},
  };
  for (const auto& c : cases) {
    auto found = find_client_block_rule(c.rules, c.client);
    EXPECT_EQ(found ? std::optional<std::string>(found->comment) : std::nullopt, c.comment) << c.client;
  }
}

}  // namespace
}  // namespace brellix::features
