#include "channels/channel_store.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "channels/nickname.h"
#include "observability/event_line.h"
#include "persistence/accounts/hot_connections.h"

namespace brellix::channels {
namespace {

using persistence::Connection;
using persistence::SqliteError;
using persistence::Statement;
using persistence::Transaction;
using persistence::TransactionMode;

constexpr std::uint64_t kNoRevision = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kSortGap = 1024;

constexpr std::string_view kSelectChannels =
    "SELECT name, topic, is_private, min_level, sort_order, member_limit, operators_json, "
    "is_moderated, is_topic_changeable, voices_json, motd, is_anonymous, anonymous_label "
    "FROM registered_channels ORDER BY sort_order ASC";
constexpr std::string_view kInsertChannel =
    "INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order, member_limit, "
    "operators_json, is_moderated, is_topic_changeable, voices_json, motd, is_anonymous, "
    "anonymous_label) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

std::unexpected<ChannelError> fail(ChannelErrorKind kind, std::string detail = {}) {
  return std::unexpected(ChannelError(kind, std::move(detail)));
}
std::unexpected<ChannelError> storage(const SqliteError& error) {
  return fail(ChannelErrorKind::Storage, error.description());
}
std::unexpected<ChannelError> storage(const persistence::PersistenceError& error) {
  return fail(ChannelErrorKind::Storage, persistence::describe(error));
}

// A verified connection of the hot-path pool for the reads every channel
// join makes; writes open their own.
ChannelResult<persistence::PooledConnection> lease_store(const RegisteredChannelStore& store) {
  auto lease = persistence::lease_main_connection(store.database);
  if (!lease) return fail(ChannelErrorKind::Persistence, persistence::describe(lease.error()));
  return std::move(*lease);
}

ChannelResult<Connection> open_store(const RegisteredChannelStore& store) {
  auto connection = persistence::open_main_database(store.database);
  if (!connection) return fail(ChannelErrorKind::Persistence, persistence::describe(connection.error()));
  return std::move(*connection);
}

ChannelResult<Transaction> begin(Connection& connection, TransactionMode mode) {
  auto transaction = Transaction::begin(connection, mode);
  if (!transaction) return storage(transaction.error());
  return std::move(*transaction);
}

ChannelResult<void> commit(Transaction& transaction) {
  if (auto done = persistence::commit_transaction(transaction); !done) return storage(done.error());
  return {};
}

// The stored state revision; a missing row answers `missing_row`.
ChannelResult<std::int64_t> read_state_revision(Connection& connection, ChannelErrorKind missing_row) {
  auto revision = persistence::query_int64(
      connection, "SELECT revision FROM registered_channel_state WHERE singleton = 1");
  if (!revision) {
    if (revision.error().kind == persistence::SqliteErrorKind::NoRow) return fail(missing_row);
    return storage(revision.error());
  }
  return *revision;
}

ChannelResult<void> check_revision(Connection& connection, std::uint64_t expected,
                                   ChannelErrorKind missing_row = ChannelErrorKind::Storage) {
  auto revision = read_state_revision(connection, missing_row);
  if (!revision) return std::unexpected(revision.error());
  if (*revision < 0 || static_cast<std::uint64_t>(*revision) != expected) {
    return fail(ChannelErrorKind::RevisionConflict);
  }
  return {};
}

ChannelResult<std::int64_t> raise_revision(Connection& connection, std::uint64_t expected) {
  if (expected >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(ChannelErrorKind::RevisionOverflow);
  }
  const auto next = static_cast<std::int64_t>(expected) + 1;
  auto statement = connection.prepare(
      "UPDATE registered_channel_state SET revision = ?1 WHERE singleton = 1 AND revision = ?2");
  if (!statement) return storage(statement.error());
  if (auto b = statement->bind(1, next); !b) return storage(b.error());
  if (auto b = statement->bind(2, static_cast<std::int64_t>(expected)); !b) return storage(b.error());
  auto changed = statement->run();
  if (!changed) return storage(changed.error());
  if (*changed != 1) return fail(ChannelErrorKind::RevisionConflict);
  return next;
}

// nullopt when the text is not a JSON array of strings.
std::optional<std::vector<std::string>> parse_name_list(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(value.size());
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    names.push_back(entry.get<std::string>());
  }
  return names;
}

// Drops invalid or repeated operator entries, one event line for each.
std::vector<std::string> keep_valid_operators(std::string_view channel, std::vector<std::string> names,
                                              bool wide) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> folded;
  for (auto& name : names) {
    if (is_valid_nickname(name, wide) && folded.insert(fold_nickname(name)).second) {
      kept.push_back(std::move(name));
    } else {
      observability::write_event_line("BRELLIX_CHANNEL_OPERATORS_DEGRADED channel={} reason=invalid-entry",
                                       observability::client_text(channel));
    }
  }
  return kept;
}

bool is_flag(std::int64_t value) { return value == 0 || value == 1; }

ChannelResult<std::vector<RegisteredChannel>> read_registered_channels(Connection& connection, bool wide) {
  auto statement = connection.prepare(kSelectChannels);
  if (!statement) return storage(statement.error());
  std::vector<RegisteredChannel> channels;
  std::unordered_set<std::string> keys;
  for (std::int64_t position = 0;; ++position) {
    auto row = statement->step();
    if (!row) return storage(row.error());
    if (!*row) break;
    auto name = statement->column_text(0);
    auto topic = statement->column_text(1);
    auto is_private = statement->column_int64(2);
    auto min_level = statement->column_int64(3);
    auto sort_order = statement->column_int64(4);
    auto member_limit = statement->column_int64(5);
    auto operators_json = statement->column_text(6);
    auto is_moderated = statement->column_int64(7);
    auto is_topic_changeable = statement->column_int64(8);
    auto voices_json = statement->column_text(9);
    auto motd = statement->column_text(10);
    auto is_anonymous = statement->column_int64(11);
    auto anonymous_label = statement->column_text(12);
    for (const SqliteError* error :
         {name ? nullptr : &name.error(), topic ? nullptr : &topic.error(),
          is_private ? nullptr : &is_private.error(), min_level ? nullptr : &min_level.error(),
          sort_order ? nullptr : &sort_order.error(), member_limit ? nullptr : &member_limit.error(),
          operators_json ? nullptr : &operators_json.error(),
          is_moderated ? nullptr : &is_moderated.error(),
          is_topic_changeable ? nullptr : &is_topic_changeable.error(),
          voices_json ? nullptr : &voices_json.error(), motd ? nullptr : &motd.error(),
          is_anonymous ? nullptr : &is_anonymous.error(),
          anonymous_label ? nullptr : &anonymous_label.error()}) {
      if (error != nullptr) return storage(*error);
    }
    if (position >= static_cast<std::int64_t>(kMaxRegisteredChannels) || !is_flag(*is_private) ||
        !is_flag(*is_moderated) || !is_flag(*is_topic_changeable) || !is_flag(*is_anonymous) ||
        *sort_order != position || *member_limit < 2 || *member_limit > 65535) {
      return fail(ChannelErrorKind::InvalidStoredChannel);
    }
    std::vector<std::string> operators;
    if (auto parsed = parse_name_list(*operators_json)) {
      operators = keep_valid_operators(*name, std::move(*parsed), wide);
    } else {
      observability::write_event_line("BRELLIX_CHANNEL_OPERATORS_DEGRADED channel={} reason=invalid-json",
                                       observability::client_text(*name));
    }
    auto voices = parse_name_list(*voices_json);
    if (!voices || *min_level < 0 || *min_level > 5) return fail(ChannelErrorKind::InvalidStoredChannel);
    auto record = new_registered_channel(*name, *topic, *is_private == 1,
                                         static_cast<UserLevel>(*min_level),
                                         static_cast<std::uint16_t>(*member_limit));
    if (!record) return fail(ChannelErrorKind::InvalidStoredChannel);
    record->is_moderated = *is_moderated == 1;
    record->is_topic_changeable = *is_topic_changeable == 1;
    if (!set_channel_operators(*record, std::move(operators), wide) ||
        !set_channel_voices(*record, std::move(*voices), wide)) {
      return fail(ChannelErrorKind::InvalidStoredChannel);
    }
    record->motd = std::move(*motd);
    record->is_anonymous = *is_anonymous == 1;
    record->anonymous_label = std::move(*anonymous_label);
    if (!keys.insert(fold_channel_key(record->name)).second) {
      return fail(ChannelErrorKind::InvalidStoredChannel);
    }
    channels.push_back(std::move(*record));
  }
  return channels;
}

ChannelResult<ChannelBanMap> read_channel_ban_map(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT channel_name, ban, sort_order FROM channel_bans ORDER BY channel_name, sort_order");
  if (!statement) return storage(statement.error());
  ChannelBanMap map;
  while (true) {
    auto row = statement->step();
    if (!row) return storage(row.error());
    if (!*row) break;
    auto channel = statement->column_text(0);
    if (!channel) return storage(channel.error());
    auto ban = statement->column_text(1);
    if (!ban) return storage(ban.error());
    auto sort_order = statement->column_int64(2);
    if (!sort_order) return storage(sort_order.error());
    if (!is_valid_channel_name(*channel)) return fail(ChannelErrorKind::InvalidChannel);
    auto& list = map[fold_channel_key(*channel)];
    if (*sort_order < 0 || static_cast<std::size_t>(*sort_order) != list.size() || ban->empty()) {
      return fail(ChannelErrorKind::InvalidStoredChannel);
    }
    list.push_back(std::move(*ban));
  }
  return map;
}

ChannelResult<void> insert_channel_bans(Connection& connection, std::string_view channel,
                                        const std::vector<std::string>& bans) {
  for (std::size_t i = 0; i < bans.size(); ++i) {
    if (bans[i].empty()) return fail(ChannelErrorKind::InvalidChannel);
    auto statement =
        connection.prepare("INSERT INTO channel_bans (channel_name, ban, sort_order) VALUES (?1, ?2, ?3)");
    if (!statement) return storage(statement.error());
    if (auto b = statement->bind_text(1, channel); !b) return storage(b.error());
    if (auto b = statement->bind_text(2, bans[i]); !b) return storage(b.error());
    if (auto b = statement->bind(3, static_cast<std::int64_t>(i)); !b) return storage(b.error());
    if (auto done = statement->run(); !done) return storage(done.error());
  }
  return {};
}

ChannelResult<std::int64_t> run_with_text(Connection& connection, std::string_view sql,
                                          std::initializer_list<std::string_view> texts) {
  auto statement = connection.prepare(sql);
  if (!statement) return storage(statement.error());
  int index = 1;
  for (const auto text : texts) {
    if (auto b = statement->bind_text(index++, text); !b) return storage(b.error());
  }
  auto changed = statement->run();
  if (!changed) return storage(changed.error());
  return *changed;
}

ChannelResult<void> delete_bans_of(Connection& connection, std::string_view channel) {
  auto done = run_with_text(connection, "DELETE FROM channel_bans WHERE channel_name = ?1", {channel});
  if (!done) return std::unexpected(done.error());
  return {};
}

ChannelResult<void> insert_channel_row(Connection& connection, const RegisteredChannel& channel,
                                       std::int64_t sort_order, const std::vector<std::string>& operators,
                                       const std::vector<std::string>& voices, bool is_moderated,
                                       bool is_topic_changeable) {
  auto statement = connection.prepare(kInsertChannel);
  if (!statement) return storage(statement.error());
  const auto operators_json = encode_name_list_json(operators);
  const auto voices_json = encode_name_list_json(voices);
  std::expected<void, SqliteError> bound[] = {
      statement->bind_text(1, channel.name),
      statement->bind_text(2, channel.topic),
      statement->bind(3, std::int64_t{channel.is_private}),
      statement->bind(4, static_cast<std::int64_t>(channel.min_level)),
      statement->bind(5, sort_order),
      statement->bind(6, std::int64_t{channel.member_limit}),
      statement->bind_text(7, operators_json),
      statement->bind(8, std::int64_t{is_moderated}),
      statement->bind(9, std::int64_t{is_topic_changeable}),
      statement->bind_text(10, voices_json),
      statement->bind_text(11, channel.motd),
      statement->bind(12, std::int64_t{channel.is_anonymous}),
      statement->bind_text(13, channel.anonymous_label),
  };
  for (const auto& b : bound) {
    if (!b) return storage(b.error());
  }
  if (auto done = statement->run(); !done) return storage(done.error());
  return {};
}

const RegisteredChannel* find_channel_by_key(const std::vector<RegisteredChannel>& channels,
                                             std::string_view key) {
  for (const auto& channel : channels) {
    if (is_valid_channel_name(channel.name) && fold_channel_key(channel.name) == key) return &channel;
  }
  return nullptr;
}

// Raise the revision, read the list again, commit: the snapshot of a write.
ChannelResult<RegisteredChannelSnapshot> finish_write(Transaction& transaction, std::uint64_t expected,
                                                      bool wide) {
  auto& connection = transaction.connection();
  auto revision = raise_revision(connection, expected);
  if (!revision) return std::unexpected(revision.error());
  auto channels = read_registered_channels(connection, wide);
  if (!channels) return std::unexpected(channels.error());
  if (auto done = commit(transaction); !done) return std::unexpected(done.error());
  return RegisteredChannelSnapshot{*revision, std::move(*channels)};
}

}  // namespace

std::string encode_name_list_json(const std::vector<std::string>& names) {
  try {
    return nlohmann::json(names).dump();
  } catch (const nlohmann::json::exception&) {
    // Only text that is not UTF-8 can fail here; valid nicknames never do.
    return "[]";
  }
}

ChannelResult<RegisteredChannelSnapshot> load_registered_channel_snapshot(const RegisteredChannelStore& store) {
  auto connection = lease_store(store);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = begin(**connection, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(transaction.error());
  auto revision = read_state_revision(**connection, ChannelErrorKind::Storage);
  if (!revision) return std::unexpected(revision.error());
  if (*revision < 1) return fail(ChannelErrorKind::InvalidStoredChannel);
  auto channels = read_registered_channels(**connection, store.allow_two_byte_username);
  if (!channels) return std::unexpected(channels.error());
  if (auto done = commit(*transaction); !done) return std::unexpected(done.error());
  return RegisteredChannelSnapshot{*revision, std::move(*channels)};
}

ChannelResult<bool> stored_voices_fit_name_mode(const persistence::MainDatabase& database, bool wide) {
  auto connection = lease_store(RegisteredChannelStore{database, wide});
  if (!connection) return std::unexpected(connection.error());
  auto statement = (**connection).prepare("SELECT voices_json FROM registered_channels");
  if (!statement) return storage(statement.error());
  while (true) {
    auto row = statement->step();
    if (!row) return storage(row.error());
    if (!*row) return true;
    auto text = statement->column_text(0);
    if (!text) return storage(text.error());
    auto voices = parse_name_list(*text);
    if (voices && !is_valid_nickname_list(*voices, wide)) return false;
  }
}

ChannelResult<ChannelBanMap> load_channel_ban_map(const RegisteredChannelStore& store) {
  auto connection = lease_store(store);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = begin(**connection, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(transaction.error());
  auto map = read_channel_ban_map(**connection);
  if (!map) return std::unexpected(map.error());
  if (auto done = commit(*transaction); !done) return std::unexpected(done.error());
  return map;
}

ChannelResult<RegisteredChannelSnapshot> save_registered_channel(const RegisteredChannelStore& store,
                                                                 std::uint64_t expected_revision,
                                                                 const RegisteredChannel& channel,
                                                                 const std::vector<std::string>& bans,
                                                                 bool registered) {
  if (expected_revision == kNoRevision) return fail(ChannelErrorKind::RevisionOverflow);
  auto connection = open_store(store);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto checked = check_revision(*connection, expected_revision); !checked) {
    return std::unexpected(checked.error());
  }
  if (!is_valid_channel_name(channel.name)) return fail(ChannelErrorKind::InvalidChannel);
  const auto key = fold_channel_key(channel.name);
  auto stored = read_registered_channels(*connection, store.allow_two_byte_username);
  if (!stored) return std::unexpected(stored.error());
  const RegisteredChannel* found = find_channel_by_key(*stored, key);

  if (registered && found != nullptr) {
    auto statement = connection->prepare(
        "UPDATE registered_channels SET is_private = ?1, is_moderated = ?2, is_topic_changeable = ?3, "
        "member_limit = ?4, min_level = ?5 WHERE name = ?6");
    if (!statement) return storage(statement.error());
    std::expected<void, SqliteError> bound[] = {
        statement->bind(1, std::int64_t{channel.is_private}),
        statement->bind(2, std::int64_t{channel.is_moderated}),
        statement->bind(3, std::int64_t{channel.is_topic_changeable}),
        statement->bind(4, std::int64_t{channel.member_limit}),
        statement->bind(5, static_cast<std::int64_t>(channel.min_level)),
        statement->bind_text(6, found->name),
    };
    for (const auto& b : bound) {
      if (!b) return storage(b.error());
    }
    if (auto done = statement->run(); !done) return storage(done.error());
    if (auto done = delete_bans_of(*connection, found->name); !done) return std::unexpected(done.error());
    if (auto done = insert_channel_bans(*connection, found->name, bans); !done) {
      return std::unexpected(done.error());
    }
  } else if (registered) {
    auto count = persistence::query_int64(*connection, "SELECT COUNT(*) FROM registered_channels");
    if (!count) return storage(count.error());
    if (*count >= static_cast<std::int64_t>(kMaxRegisteredChannels)) {
      return fail(ChannelErrorKind::TooManyChannels);
    }
    if (auto done = insert_channel_row(*connection, channel, *count, channel.operators, channel.voices,
                                       channel.is_moderated, channel.is_topic_changeable);
        !done) {
      return std::unexpected(done.error());
    }
    if (auto done = delete_bans_of(*connection, channel.name); !done) return std::unexpected(done.error());
    if (auto done = insert_channel_bans(*connection, channel.name, bans); !done) {
      return std::unexpected(done.error());
    }
  } else if (found != nullptr) {
    auto statement = connection->prepare("SELECT sort_order FROM registered_channels WHERE name = ?1");
    if (!statement) return storage(statement.error());
    if (auto b = statement->bind_text(1, found->name); !b) return storage(b.error());
    auto row = statement->step();
    if (!row) return storage(row.error());
    if (*row) {
      auto position = statement->column_int64(0);
      if (!position) return storage(position.error());
      statement->reset();
      auto removed = run_with_text(*connection, "DELETE FROM registered_channels WHERE name = ?1", {found->name});
      if (!removed) return std::unexpected(removed.error());
      // Two steps, so the unique sort order never holds a duplicate between them.
      auto shift = connection->prepare(
          "UPDATE registered_channels SET sort_order = sort_order + ?1 WHERE sort_order > ?2");
      if (!shift) return storage(shift.error());
      if (auto b = shift->bind(1, kSortGap); !b) return storage(b.error());
      if (auto b = shift->bind(2, *position); !b) return storage(b.error());
      if (auto done = shift->run(); !done) return storage(done.error());
      auto back = connection->prepare(
          "UPDATE registered_channels SET sort_order = sort_order - ?1 - 1 WHERE sort_order > ?1");
      if (!back) return storage(back.error());
      if (auto b = back->bind(1, kSortGap); !b) return storage(b.error());
      if (auto done = back->run(); !done) return storage(done.error());
    }
  }
  return finish_write(*transaction, expected_revision, store.allow_two_byte_username);
}

ChannelResult<RegisteredChannelSnapshot> replace_registered_channels(
    const RegisteredChannelStore& store, std::uint64_t expected_revision,
    const std::vector<RegisteredChannel>& channels) {
  if (channels.size() > kMaxRegisteredChannels) return fail(ChannelErrorKind::TooManyChannels);
  std::unordered_set<std::string> keys;
  for (const auto& channel : channels) {
    if (!is_valid_channel_name(channel.name) || !keys.insert(fold_channel_key(channel.name)).second) {
      return fail(ChannelErrorKind::DuplicateChannel);
    }
  }
  if (expected_revision == kNoRevision) return fail(ChannelErrorKind::RevisionOverflow);
  {
    auto connection = open_store(store);
    if (!connection) return std::unexpected(connection.error());
    auto transaction = begin(*connection, TransactionMode::Immediate);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto checked = check_revision(*connection, expected_revision, ChannelErrorKind::InvalidStoredChannel);
        !checked) {
      return std::unexpected(checked.error());
    }
    auto bans = read_channel_ban_map(*connection);
    if (!bans) return std::unexpected(bans.error());
    auto stored = read_registered_channels(*connection, store.allow_two_byte_username);
    if (!stored) return std::unexpected(stored.error());
    std::unordered_map<std::string, const RegisteredChannel*> previous;
    for (const auto& channel : *stored) previous.emplace(fold_channel_key(channel.name), &channel);
    if (auto cleared = connection->execute("DELETE FROM registered_channels"); !cleared) {
      return storage(cleared.error());
    }
    for (std::size_t position = 0; position < channels.size(); ++position) {
      const auto& channel = channels[position];
      const auto key = fold_channel_key(channel.name);
      const auto it = previous.find(key);
      const RegisteredChannel* before = it == previous.end() ? nullptr : it->second;
      static const std::vector<std::string> kEmpty;
      const auto& operators = !channel.operators.empty() ? channel.operators
                              : before != nullptr         ? before->operators
                                                          : kEmpty;
      const auto& voices = !channel.voices.empty() ? channel.voices
                           : before != nullptr      ? before->voices
                                                    : kEmpty;
      const bool moderated = before != nullptr ? before->is_moderated : channel.is_moderated;
      const bool topic_flag = before != nullptr ? before->is_topic_changeable : channel.is_topic_changeable;
      if (auto done = insert_channel_row(*connection, channel, static_cast<std::int64_t>(position), operators,
                                         voices, moderated, topic_flag);
          !done) {
        return std::unexpected(done.error());
      }
      if (const auto ban_list = bans->find(key); ban_list != bans->end()) {
        if (auto done = insert_channel_bans(*connection, channel.name, ban_list->second); !done) {
          return std::unexpected(done.error());
        }
      }
    }
    auto revision = raise_revision(*connection, expected_revision);
    if (!revision) return std::unexpected(revision.error());
    if (auto done = commit(*transaction); !done) return std::unexpected(done.error());
  }
  return load_registered_channel_snapshot(store);
}

ChannelResult<RegisteredChannelSnapshot> set_registered_channel_operators(
    const RegisteredChannelStore& store, std::uint64_t expected_revision, std::string_view name,
    const std::vector<std::string>& nicknames) {
  if (expected_revision == kNoRevision) return fail(ChannelErrorKind::RevisionOverflow);
  if (!is_valid_channel_name(name) || !is_valid_nickname_list(nicknames, store.allow_two_byte_username)) {
    return fail(ChannelErrorKind::InvalidChannel);
  }
  auto connection = open_store(store);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto checked = check_revision(*connection, expected_revision); !checked) {
    return std::unexpected(checked.error());
  }
  auto changed = run_with_text(*connection, "UPDATE registered_channels SET operators_json = ?1 WHERE name = ?2",
                               {encode_name_list_json(nicknames), name});
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return fail(ChannelErrorKind::InvalidStoredChannel);
  return finish_write(*transaction, expected_revision, store.allow_two_byte_username);
}

namespace {

// The voice UPDATE of one channel found by key in `stored`.
ChannelResult<void> write_voices(Connection& connection, const std::vector<RegisteredChannel>& stored,
                                 std::string_view name, const std::vector<std::string>& nicknames) {
  const RegisteredChannel* found = find_channel_by_key(stored, fold_channel_key(name));
  if (found == nullptr) return fail(ChannelErrorKind::InvalidStoredChannel);
  auto changed = run_with_text(connection, "UPDATE registered_channels SET voices_json = ?1 WHERE name = ?2",
                               {encode_name_list_json(nicknames), found->name});
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return fail(ChannelErrorKind::InvalidStoredChannel);
  return {};
}

}  // namespace

ChannelResult<RegisteredChannelSnapshot> set_registered_channel_voices(
    const RegisteredChannelStore& store, std::uint64_t expected_revision, std::string_view name,
    const std::vector<std::string>& nicknames) {
  return set_registered_channel_voices_batch(store, expected_revision,
                                             {ChannelVoicesUpdate{std::string(name), nicknames}});
}

ChannelResult<RegisteredChannelSnapshot> set_registered_channel_voices_batch(
    const RegisteredChannelStore& store, std::uint64_t expected_revision,
    const std::vector<ChannelVoicesUpdate>& updates) {
  if (updates.empty()) return load_registered_channel_snapshot(store);
  for (const auto& update : updates) {
    if (!is_valid_channel_name(update.name) ||
        !is_valid_nickname_list(update.voices, store.allow_two_byte_username)) {
      return fail(ChannelErrorKind::InvalidChannel);
    }
  }
  if (expected_revision == kNoRevision) return fail(ChannelErrorKind::RevisionOverflow);
  auto connection = open_store(store);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto checked = check_revision(*connection, expected_revision); !checked) {
    return std::unexpected(checked.error());
  }
  auto stored = read_registered_channels(*connection, store.allow_two_byte_username);
  if (!stored) return std::unexpected(stored.error());
  for (const auto& update : updates) {
    if (auto done = write_voices(*connection, *stored, update.name, update.voices); !done) {
      return std::unexpected(done.error());
    }
  }
  return finish_write(*transaction, expected_revision, store.allow_two_byte_username);
}

ChannelResult<void> replace_channel_bans(const RegisteredChannelStore& store, std::string_view name,
                                         const std::vector<std::string>& bans) {
  auto connection = open_store(store);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  auto statement = connection->prepare("SELECT EXISTS(SELECT 1 FROM registered_channels WHERE name = ?1)");
  if (!statement) return storage(statement.error());
  if (auto b = statement->bind_text(1, name); !b) return storage(b.error());
  auto row = statement->step();
  if (!row) return storage(row.error());
  auto exists = statement->column_int64(0);
  if (!exists) return storage(exists.error());
  statement->reset();
  if (*exists == 0) return fail(ChannelErrorKind::InvalidStoredChannel);
  if (auto done = delete_bans_of(*connection, name); !done) return std::unexpected(done.error());
  if (auto done = insert_channel_bans(*connection, name, bans); !done) return std::unexpected(done.error());
  return commit(*transaction);
}

}  // namespace brellix::channels
