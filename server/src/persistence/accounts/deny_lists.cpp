#include "persistence/accounts/deny_lists.h"

#include <set>

#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/row_readers.h"

namespace brellix::persistence {

namespace {

struct Table {
  std::string_view select;
  std::string_view clear;
  std::string_view insert;
};

constexpr Table table_of(DenyListKind kind) {
  if (kind == DenyListKind::Passwords) {
    return {"SELECT password_text FROM password_deny_entries ORDER BY sort_order", "DELETE FROM password_deny_entries",
            "INSERT INTO password_deny_entries (sort_order, password_text) VALUES (?1, ?2)"};
  }
  return {"SELECT fragment_text FROM user_id_deny_entries ORDER BY sort_order", "DELETE FROM user_id_deny_entries",
          "INSERT INTO user_id_deny_entries (sort_order, fragment_text) VALUES (?1, ?2)"};
}

std::unexpected<DenyListError> error_of(DenyListKind list, DenyListErrorKind kind) {
  DenyListError e;
  e.kind = kind;
  e.list = list;
  return std::unexpected(std::move(e));
}

std::unexpected<DenyListError> sqlite_error(DenyListKind list, const PersistenceError& error) {
  DenyListError e;
  e.kind = DenyListErrorKind::Sqlite;
  e.list = list;
  e.sqlite = error.storage;
  return std::unexpected(std::move(e));
}

template <DenyListKind Kind>
DenyListResult<GuardedDenyList<Kind>> load(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) {
    DenyListError e;
    e.kind = DenyListErrorKind::Storage;
    e.list = Kind;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  auto statement = detail::prepare_bound(*connection, table_of(Kind).select);
  if (!statement) return sqlite_error(Kind, statement.error());
  auto texts = read_username_rows(*statement);
  if (!texts) return sqlite_error(Kind, texts.error());
  return GuardedDenyList<Kind>{database, std::make_shared<DenyListCell>(build_deny_list(std::move(*texts)))};
}

template <DenyListKind Kind>
DenyListResult<void> replace(const GuardedDenyList<Kind>& list, std::vector<std::string> texts) {
  for (const auto& text : texts) {
    if (text.empty()) return error_of(Kind, DenyListErrorKind::InvalidEntry);
  }
  auto entries = build_deny_list(std::move(texts));
  auto connection = open_main_database(list.database);
  if (!connection) {
    DenyListError e;
    e.kind = DenyListErrorKind::Storage;
    e.list = Kind;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  {
    auto transaction = Transaction::begin(*connection, TransactionMode::Deferred);
    if (!transaction) return sqlite_error(Kind, transaction.error());
    if (auto ok = detail::run_statement(*connection, table_of(Kind).clear); !ok) return sqlite_error(Kind, ok.error());
    auto insert = connection->prepare(table_of(Kind).insert);
    if (!insert) return sqlite_error(Kind, PersistenceError::from(std::move(insert.error())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      insert->reset();
      if (auto ok = insert->bind(1, static_cast<std::int64_t>(i)); !ok) {
        return sqlite_error(Kind, PersistenceError::from(ok.error()));
      }
      if (auto ok = insert->bind_text(2, entries[i]); !ok) {
        return sqlite_error(Kind, PersistenceError::from(ok.error()));
      }
      if (auto ok = insert->run(); !ok) return sqlite_error(Kind, PersistenceError::from(ok.error()));
    }
    *insert = Statement{};
    if (auto ok = commit_transaction(*transaction); !ok) return sqlite_error(Kind, ok.error());
  }
  auto guard = list.cell->lock();
  if (!guard) return error_of(Kind, DenyListErrorKind::Lock);
  **guard = std::move(entries);
  return {};
}

template <DenyListKind Kind>
DenyListResult<std::vector<std::string>> clone(const GuardedDenyList<Kind>& list) {
  auto guard = list.cell->lock();
  if (!guard) return error_of(Kind, DenyListErrorKind::Lock);
  return **guard;
}

}  // namespace

std::string_view describe(const DenyListError& error) {
  const bool passwords = error.list == DenyListKind::Passwords;
  switch (error.kind) {
    case DenyListErrorKind::Storage:
      return passwords ? "password deny list storage is unavailable" : "user id blacklist storage is unavailable";
    case DenyListErrorKind::Sqlite:
      return passwords ? "password deny list storage failed" : "user id blacklist storage failed";
    case DenyListErrorKind::Lock:
      return passwords ? "password deny list lock is unavailable" : "user id blacklist lock is unavailable";
    case DenyListErrorKind::InvalidEntry:
      return passwords ? "password deny entry is not usable" : "user id blacklist entry is not usable";
  }
  return passwords ? "password deny list storage failed" : "user id blacklist storage failed";
}

std::vector<std::string> build_deny_list(std::vector<std::string> texts) {
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (auto& text : texts) {
    if (seen.contains(text)) continue;
    out.push_back(std::move(text));
    seen.insert(out.back());
  }
  return out;
}

DenyListResult<PasswordDenyList> load_password_deny_list(const MainDatabase& database) {
  return load<DenyListKind::Passwords>(database);
}

DenyListResult<UserIdBlacklist> load_user_id_deny_list(const MainDatabase& database) {
  return load<DenyListKind::UserIds>(database);
}

bool password_deny_list_contains(const PasswordDenyList& list, std::string_view password) {
  auto guard = list.cell->lock();
  if (!guard) return false;
  for (const auto& entry : **guard) {
    if (entry == password) return true;
  }
  return false;
}

bool user_id_blacklist_matches(const UserIdBlacklist& list, std::string_view username) {
  const std::string name = lowercase_whole_text(username);
  auto guard = list.cell->lock();
  if (!guard) return false;
  for (const auto& entry : **guard) {
    if (name.find(lowercase_whole_text(entry)) != std::string::npos) return true;
  }
  return false;
}

DenyListResult<void> replace_password_deny_list(const PasswordDenyList& list, std::vector<std::string> texts) {
  return replace(list, std::move(texts));
}

DenyListResult<void> replace_user_id_deny_list(const UserIdBlacklist& list, std::vector<std::string> texts) {
  return replace(list, std::move(texts));
}

DenyListResult<std::vector<std::string>> clone_guarded_list(const PasswordDenyList& list) { return clone(list); }
DenyListResult<std::vector<std::string>> clone_guarded_list(const UserIdBlacklist& list) { return clone(list); }

}  // namespace brellix::persistence
