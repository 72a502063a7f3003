#include "session_command/login.h"

#include <array>

namespace brellix::session_command {

namespace {

constexpr std::array<std::string_view, 7> kRejectionNames = {
    "InvalidLogin", "AccountNotFound", "AccountDisabled", "WrongPassword",
    "DuplicateUsername", "Infrastructure", "Encoding",
};

}  // namespace

std::string_view rejection_name(RegisteredLoginRejection rejection) {
  auto code = static_cast<std::size_t>(rejection);
  return code < kRejectionNames.size() ? kRejectionNames[code] : std::string_view("InvalidLogin");
}

}  // namespace brellix::session_command
