// The login compatibility of accounts imported from a Tolvane server, as the
// login check asks it after an account's own password did not verify: the
// `tolvane_compat` settings section, read afresh at every call, decides
// whether the password is accepted as the cryptid of the account's name.
// Given to the login authentication when it is created. Blocking (one
// connection per call): the login check calls it on the blocking pool.
// Safe on any thread.
#pragma once

#include <string_view>
#include <utility>

#include "persistence/main_database.h"

namespace brellix::registry {

class CompatibilityLogin {
 public:
  explicit CompatibilityLogin(persistence::MainDatabase database) : database_(std::move(database)) {}

  // A store or key failure writes "BRELLIX_TOLVANE_CRYPTID_DEGRADED
  // error_id=storage" and refuses the password.
  bool accepts(std::string_view username, std::string_view password) const;

 private:
  const persistence::MainDatabase database_;
};

}  // namespace brellix::registry
