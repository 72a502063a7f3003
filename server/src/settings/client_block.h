// Client block rules (elements of `clientBlockRules` in the runtime settings
// document) and the operator notice switch (section `operator_notices`).
// Plain data; safe from any thread.
#pragma once

#include <string>

#include "settings/settings_enums.h"

namespace brellix::settings {

// One rule of the client block list; every key is required.
struct ClientBlockRule {
  bool enabled = false;
  std::string pattern;
  ClientBlockMatchMode match_mode = ClientBlockMatchMode::Exact;
  std::string rejection_message;  // empty: the standard refusal text
  std::string comment;
  bool operator==(const ClientBlockRule&) const = default;
};

// The document of section `operator_notices`.
struct StoredOperatorNoticeSettings {
  bool wallop_server_bans = true;
  bool operator==(const StoredOperatorNoticeSettings&) const = default;
};

}  // namespace brellix::settings
