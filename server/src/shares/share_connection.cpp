#include "shares/share_connection.h"

namespace brellix::shares {

bool ShareAccess::acquire() {
  std::lock_guard lock(mutex);
  if (closed) return false;
  ++open;
  return true;
}

void ShareAccess::release() {
  std::lock_guard lock(mutex);
  if (open > 0) --open;
  if (open == 0) released.notify_all();
}

StatementLease::~StatementLease() {
  if (owner_ != nullptr) owner_->give_back(std::move(sql_), std::move(statement_));
}

ShareConnection::~ShareConnection() {
  cache_.clear();
  db_.close();
  if (access_) access_->release();
}

persistence::SqliteResult<StatementLease> ShareConnection::statement(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first != sql) continue;
    StatementLease lease(*this, std::move(it->first), std::move(it->second));
    cache_.erase(it);
    return lease;
  }
  auto prepared = db_.prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return StatementLease(*this, std::string(sql), std::move(*prepared));
}

void ShareConnection::give_back(std::string sql, persistence::Statement statement) {
  if (capacity_ == 0 || !db_.is_open()) return;
  statement.reset();
  for (const auto& entry : cache_) {
    if (entry.first == sql) return;  // a nested lease of the same text came back first
  }
  cache_.emplace_front(std::move(sql), std::move(statement));
  while (cache_.size() > capacity_) cache_.pop_back();
}

persistence::SqliteResult<void> bind_value(persistence::Statement& statement, int index, std::int64_t value) {
  return statement.bind(index, value);
}

persistence::SqliteResult<void> bind_value(persistence::Statement& statement, int index, std::string_view value) {
  return statement.bind_text(index, value);
}

persistence::SqliteResult<void> bind_value(persistence::Statement& statement, int index, Blob value) {
  return statement.bind_blob(index, value.bytes);
}

persistence::SqliteResult<void> bind_value(persistence::Statement& statement, int index,
                                           std::optional<std::int64_t> value) {
  if (!value) return statement.bind_null(index);
  return statement.bind(index, *value);
}

}  // namespace brellix::shares
