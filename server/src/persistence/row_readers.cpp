#include "persistence/row_readers.h"

namespace brellix::persistence {

namespace {

// Reads fields in order into a record; the first failure is kept.
class FieldReader {
 public:
  explicit FieldReader(const Statement& s) : s_(s) {}

  template <typename T>
  FieldReader& operator()(T& out) {
    if (!error_) read(out);
    ++index_;
    return *this;
  }
  const std::optional<SqliteError>& error() const { return error_; }

 private:
  template <typename R, typename T>
  void take(R result, T& out) {
    if (result) {
      out = std::move(*result);
    } else {
      error_ = std::move(result.error());
    }
  }
  void read(std::string& out) { take(s_.column_text(index_), out); }
  void read(std::int64_t& out) { take(s_.column_int64(index_), out); }
  void read(bool& out) { take(s_.column_truth(index_), out); }
  void read(Blob& out) { take(s_.column_blob(index_), out); }
  void read(std::optional<std::string>& out) { take(s_.column_optional_text(index_), out); }
  void read(std::optional<std::int64_t>& out) { take(s_.column_optional_int64(index_), out); }
  void read(std::optional<double>& out) { take(s_.column_optional_real(index_), out); }
  void read(std::optional<Blob>& out) { take(s_.column_optional_blob(index_), out); }

  const Statement& s_;
  int index_ = 0;
  std::optional<SqliteError> error_;
};

template <typename Record, typename Fill>
PersistenceResult<std::vector<Record>> read_records(Statement& statement, Fill fill) {
  return collect_rows<Record, PersistenceError>(
      statement,
      [&fill](const Statement& s) -> PersistenceResult<Record> {
        Record record;
        FieldReader reader(s);
        fill(reader, record);
        if (reader.error()) return std::unexpected(PersistenceError::from(*reader.error()));
        return record;
      },
      [](SqliteError e) { return PersistenceError::from(std::move(e)); });
}

}  // namespace

PersistenceResult<std::vector<LinkedAccountRow>> read_linked_account_rows(Statement& statement) {
  return read_records<LinkedAccountRow>(statement, [](FieldReader& f, LinkedAccountRow& r) {
    f(r.id)(r.username)(r.password_ciphertext)(r.password_kind)(r.credential_encoding)(r.level)(r.downloads)(
        r.uploads)(r.last_ipv4)(r.last_seen)(r.state_bits)(r.created)(r.created_by)(r.last_set_by);
  });
}

PersistenceResult<std::vector<AdminUserListRow>> read_admin_user_list_rows(Statement& statement) {
  return read_records<AdminUserListRow>(statement, [](FieldReader& f, AdminUserListRow& r) {
    f(r.username_key)(r.id_hex)(r.id)(r.username)(r.level)(r.balance)(r.is_friend)(r.last_ipv6)(r.last_seen)(
        r.last_ipv4)(r.state_bits)(r.downloads)(r.uploads)(r.credential_encoding)(r.password_ciphertext)(
        r.online_rate);
  });
}

PersistenceResult<std::vector<LinkedBanRow>> read_linked_ban_rows(Statement& statement) {
  return read_records<LinkedBanRow>(statement, [](FieldReader& f, LinkedBanRow& r) {
    f(r.id)(r.username)(r.ip_address)(r.admin)(r.banned_at)(r.expires_at)(r.last_attempt)(r.using_value)(r.tries)(
        r.reason);
  });
}

PersistenceResult<std::vector<PeerBanRow>> read_peer_ban_rows(Statement& statement) {
  return read_records<PeerBanRow>(statement, [](FieldReader& f, PeerBanRow& r) {
    f(r.username)(r.ip_address)(r.admin)(r.banned_at)(r.expires_at)(r.last_attempt)(r.using_value)(r.tries)(
        r.reason);
  });
}

PersistenceResult<std::vector<AdminBanListRow>> read_admin_ban_list_rows(Statement& statement) {
  return read_records<AdminBanListRow>(statement, [](FieldReader& f, AdminBanListRow& r) {
    f(r.id_hex)(r.id)(r.username)(r.ip_address)(r.banned_at_utc)(r.expires_at_utc)(r.reason);
  });
}

PersistenceResult<std::vector<PointBalanceRow>> read_point_balance_rows(Statement& statement) {
  return read_records<PointBalanceRow>(statement,
                                       [](FieldReader& f, PointBalanceRow& r) { f(r.user_id)(r.balance); });
}

PersistenceResult<std::vector<std::string>> read_username_rows(Statement& statement) {
  return read_records<std::string>(statement, [](FieldReader& f, std::string& r) { f(r); });
}

PersistenceResult<std::vector<UserLevelRow>> read_user_level_rows(Statement& statement) {
  return read_records<UserLevelRow>(statement, [](FieldReader& f, UserLevelRow& r) { f(r.username)(r.level); });
}

PersistenceResult<std::set<Blob>> read_absent_user_ids(Statement& statement) {
  auto ids = read_records<Blob>(statement, [](FieldReader& f, Blob& r) { f(r); });
  if (!ids) return std::unexpected(std::move(ids.error()));
  return std::set<Blob>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

}  // namespace brellix::persistence
