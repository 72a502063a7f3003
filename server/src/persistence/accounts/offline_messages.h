// The offline message store behind the MsgServ service: messages left for a
// user stay until the recipient deletes or clears them. Recipients are keyed
// by the whole-text lower-case mapping of their name (final sigma
// included); senders are stored as given.
// Synchronous; each operation opens its own connection: call them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence {

class PooledConnection;

struct OfflineMessageStore {
  std::shared_ptr<const MainDatabase> database;
};

struct OfflineMessage {
  std::int64_t id = 0;
  bool unread = false;
  std::string stamp_date;
  std::string stamp_time;
  std::string sender;
  std::string body;
  bool operator==(const OfflineMessage&) const = default;
};

enum class OfflineMessageErrorKind : std::uint8_t { Persistence, Storage };
struct OfflineMessageError {
  OfflineMessageErrorKind kind = OfflineMessageErrorKind::Storage;
  PersistenceError persistence;  // Persistence only
  SqliteError storage;           // Storage only
};
template <typename T>
using OfflineMessageResult = std::expected<T, OfflineMessageError>;

// Stores one unread message, unless the recipient already holds
// `held_limit` messages, read or unread: then nothing is stored and the
// answer is false. The count reads
// the recipient's entries of the (recipient, id) index, at most `held_limit`
// of them (?1 the recipient key, ?2 the limit).
inline constexpr std::string_view kHeldMessageCountSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM msgserv_messages WHERE recipient = ?1 LIMIT ?2)";
OfflineMessageResult<bool> store_offline_message(const OfflineMessageStore& store, std::string_view recipient,
                                                 std::string_view sender, std::string_view stamp_date,
                                                 std::string_view stamp_time, std::string_view body,
                                                 std::int64_t held_limit);
// Newest first.
OfflineMessageResult<std::vector<OfflineMessage>> list_offline_messages(const OfflineMessageStore& store,
                                                                        std::string_view recipient, bool unread_only);
// The same on a lease the caller holds, inside whatever transaction it has
// open there (the login reads the mailbox in its account snapshot).
OfflineMessageResult<std::vector<OfflineMessage>> list_offline_messages_on(PooledConnection& lease,
                                                                           std::string_view recipient,
                                                                           bool unread_only);
// One row of a mailbox read: the columns id, unread, stamp_date, stamp_time,
// sender and body, from column `first` on; the first column that cannot be
// read is the error.
PersistenceResult<OfflineMessage> read_offline_message_row(const Statement& statement, int first);
// An empty list touches nothing.
OfflineMessageResult<void> mark_offline_message_read(const OfflineMessageStore& store,
                                                     const std::vector<std::int64_t>& ids);
// Removes the oldest message with exactly these stamps and body whose sender
// matches without regard to case; true when one was removed.
OfflineMessageResult<bool> take_offline_message(const OfflineMessageStore& store, std::string_view recipient,
                                                std::string_view stamp_date, std::string_view stamp_time,
                                                std::string_view sender, std::string_view body);
OfflineMessageResult<void> remove_offline_messages(const OfflineMessageStore& store, std::string_view recipient);

}  // namespace brellix::persistence
