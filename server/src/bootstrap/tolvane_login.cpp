#include "bootstrap/tolvane_login.h"

#include <utility>

#include "observability/event_line.h"
#include "persistence/accounts/tolvane_cryptid.h"

namespace brellix::bootstrap {

namespace {

class TolvaneCompatibilityLogin final : public registry::CompatibilityLogin {
 public:
  explicit TolvaneCompatibilityLogin(persistence::MainDatabase database) : database_(std::move(database)) {}

  bool accepts(std::string_view username, std::string_view password) override {
    auto accepted = persistence::check_tolvane_cryptid_login(database_, username, password);
    if (!accepted) {
      observability::write_event_line("BRELLIX_TOLVANE_CRYPTID_DEGRADED error_id=storage");
      return false;
    }
    return *accepted;
  }

 private:
  const persistence::MainDatabase database_;
};

}  // namespace

std::shared_ptr<registry::CompatibilityLogin> make_tolvane_compatibility_login(persistence::MainDatabase database) {
  return std::make_shared<TolvaneCompatibilityLogin>(std::move(database));
}

}  // namespace brellix::bootstrap
