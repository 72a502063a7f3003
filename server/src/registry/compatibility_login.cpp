#include "registry/compatibility_login.h"

#include "observability/event_line.h"
#include "persistence/accounts/tolvane_cryptid.h"

namespace brellix::registry {

bool CompatibilityLogin::accepts(std::string_view username, std::string_view password) const {
  auto accepted = persistence::check_tolvane_cryptid_login(database_, username, password);
  if (!accepted) {
    observability::write_event_line("BRELLIX_TOLVANE_CRYPTID_DEGRADED error_id=storage");
    return false;
  }
  return *accepted;
}

}  // namespace brellix::registry
