// The console user's link password: the password text that linked servers
// receive for the console user in its link user record. It belongs to the
// console settings; it is kept in the settings section "console_link" of
// main.sqlite, encrypted under the application secret, and read back only
// for the session registry. Without a stored one the built-in default
// holds, which linked servers already know.
// Synchronous; each opens its own connection: call them on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

inline constexpr std::string_view kDefaultConsoleLinkPassword = "quay_ledgers";
inline constexpr std::size_t kLongestConsoleLinkPassword = 64;

// 1 to 64 printable ASCII characters without a space or a double quote: the
// text travels as one field of a link frame.
bool valid_console_link_password(std::string_view password);

// The stored password, or the default when none is stored (also when the
// stored document carries none). InvalidCiphertext when it does not
// decrypt; InvalidSchema when the stored document is not an object.
PersistenceResult<std::string> read_console_link_password(const MainDatabase& database);

// Encrypts and stores `password` (the section's revision grows by one);
// InvalidAccountInput for a password that `valid_console_link_password`
// refuses. Nothing is logged.
PersistenceResult<void> save_console_link_password(const MainDatabase& database, std::string_view password,
                                                   std::string_view updated_by);

}  // namespace brellix::persistence
