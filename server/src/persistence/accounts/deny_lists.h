// The password deny list (passwords that may not be set, matched exactly)
// and the user-id blacklist (fragments that may not occur in a user name,
// matched without regard to case): stored in main.sqlite, loaded once when
// the OpenNap service starts, and held in memory in a cell that every copy
// of a list shares. A check takes the cell's mutex briefly and never
// fails: a poisoned mutex lets everything through. A replace writes the
// table first and swaps the memory list only after the commit; the mutex is
// never held during database work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::persistence {

enum class DenyListErrorKind : std::uint8_t { Storage, Sqlite, Lock, InvalidEntry };
enum class DenyListKind : std::uint8_t { Passwords, UserIds };

struct DenyListError {
  DenyListErrorKind kind = DenyListErrorKind::Sqlite;
  DenyListKind list = DenyListKind::Passwords;
  PersistenceError persistence;  // Storage only
  SqliteError sqlite;            // Sqlite only
};
// "password deny list storage is unavailable", "user id blacklist lock is
// unavailable", ...
std::string_view describe(const DenyListError& error);

using DenyListCell = runtime::PoisonableMutex<std::vector<std::string>>;

template <DenyListKind Kind>
struct GuardedDenyList {
  MainDatabase database;
  std::shared_ptr<DenyListCell> cell = std::make_shared<DenyListCell>();
};
using PasswordDenyList = GuardedDenyList<DenyListKind::Passwords>;
using UserIdBlacklist = GuardedDenyList<DenyListKind::UserIds>;
using PasswordDenyListError = DenyListError;
using UserIdBlacklistError = DenyListError;

template <typename T>
using DenyListResult = std::expected<T, DenyListError>;

// Each text at its first occurrence; later byte-identical texts dropped.
std::vector<std::string> build_deny_list(std::vector<std::string> texts);

DenyListResult<PasswordDenyList> load_password_deny_list(const MainDatabase& database);
DenyListResult<UserIdBlacklist> load_user_id_deny_list(const MainDatabase& database);
// An empty list with a fresh cell; touches nothing.
template <DenyListKind Kind>
GuardedDenyList<Kind> new_deny_list_cell(const MainDatabase& database) {
  return GuardedDenyList<Kind>{database, std::make_shared<DenyListCell>()};
}

bool password_deny_list_contains(const PasswordDenyList& list, std::string_view password);
bool user_id_blacklist_matches(const UserIdBlacklist& list, std::string_view username);

// InvalidEntry for an empty text (nothing changes); Lock when the commit
// succeeded but the cell is poisoned.
DenyListResult<void> replace_password_deny_list(const PasswordDenyList& list, std::vector<std::string> texts);
DenyListResult<void> replace_user_id_deny_list(const UserIdBlacklist& list, std::vector<std::string> texts);

DenyListResult<std::vector<std::string>> clone_guarded_list(const PasswordDenyList& list);
DenyListResult<std::vector<std::string>> clone_guarded_list(const UserIdBlacklist& list);

}  // namespace brellix::persistence
