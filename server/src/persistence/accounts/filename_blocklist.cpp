#include "persistence/accounts/filename_blocklist.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "encoding/cp932.h"
#include "observability/event_line.h"
#include "persistence/accounts/statement_helpers.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

using Kind = FilenameBlockListErrorKind;

std::unexpected<FilenameBlockListError> fail(Kind kind) {
  FilenameBlockListError e;
  e.kind = kind;
  return std::unexpected(std::move(e));
}

std::unexpected<FilenameBlockListError> sqlite_error(const PersistenceError& error) {
  FilenameBlockListError e;
  e.kind = Kind::Sqlite;
  e.sqlite = error.storage;
  return std::unexpected(std::move(e));
}

bool is_lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc); }

// The width of the CP932 character at `at`: 2 for a lead byte with a byte
// after it, else 1.
std::size_t char_width(std::string_view bytes, std::size_t at) {
  return is_lead_byte(static_cast<unsigned char>(bytes[at])) && at + 1 < bytes.size() ? 2 : 1;
}

std::string_view base_part(std::string_view name) {
  std::size_t start = 0;
  std::size_t previous_width = 0;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t width = char_width(name, at);
    if (width == 1 && (name[at] == '/' || (name[at] == '\\' && previous_width != 2))) start = at + 1;
    previous_width = width;
    at += width;
  }
  return name.substr(start);
}

std::size_t character_count(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < bytes.size(); at += char_width(bytes, at)) ++count;
  return count;
}

std::uint64_t next_revision(std::uint64_t revision) {
  return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

FilenameBlockSnapshot snapshot_of(const FilenameBlockState& state) {
  FilenameBlockSnapshot snapshot;
  snapshot.revision = state.revision;
  for (const auto& rule : state.rules) snapshot.texts.push_back(rule.text);
  return snapshot;
}

}  // namespace

std::string describe(const FilenameBlockListError& error) {
  switch (error.kind) {
    case Kind::InvalidRule:
      return "filename block rule is invalid";
    case Kind::RuleTooShort:
      return "filename block rule is a single character";
    case Kind::RevisionConflict:
      return "filename block list revision changed";
    case Kind::Storage:
      return "filename block list storage failed: " + describe(error.persistence);
    case Kind::Sqlite:
      return "filename block list storage failed: " + error.sqlite.description();
    case Kind::Lock:
      return "filename block list lock is unavailable";
  }
  return "filename block list storage failed";
}

std::optional<FilenameBlockRule> cp932_rule_from_text(std::string_view text) {
  const std::string_view trimmed = support::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  auto bytes = encoding::encode_cp932(trimmed);
  if (!bytes || bytes->empty()) return std::nullopt;
  return FilenameBlockRule{std::string(trimmed), std::move(*bytes)};
}

FilenameBlockListResult<FilenameBlockList> load_filename_block_rules(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) {
    FilenameBlockListError e;
    e.kind = Kind::Storage;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  auto statement =
      detail::prepare_bound(*connection, "SELECT sort_order, rule_text FROM filename_block_rules ORDER BY sort_order");
  if (!statement) return sqlite_error(statement.error());
  FilenameBlockList list = empty_filename_block_list(database);
  auto guard = list.state->lock_ignoring_poison();
  for (;;) {
    auto row = detail::step_row(*statement);
    if (!row) return sqlite_error(row.error());
    if (!*row) break;
    auto order = lift(statement->column_int64(0));
    auto text = lift(statement->column_text(1));
    if (!order) return sqlite_error(order.error());
    if (!text) return sqlite_error(text.error());
    auto rule = cp932_rule_from_text(*text);
    if (!rule) {
      observability::write_event_line("BRELLIX_FILENAME_BLOCKLIST_DEGRADED invalid-stored-rule sort_order={}", *order);
      continue;
    }
    const bool repeated = std::any_of(guard->rules.begin(), guard->rules.end(),
                                      [&](const FilenameBlockRule& r) { return r.cp932 == rule->cp932; });
    if (!repeated) guard->rules.push_back(std::move(*rule));
  }
  return list;
}

FilenameBlockList empty_filename_block_list(const MainDatabase& database) {
  FilenameBlockList list;
  list.database = database;
  return list;
}

bool filename_contains_rule(std::string_view name, const FilenameBlockRule& rule) {
  const std::string_view base = base_part(name);
  const std::string_view needle = rule.cp932;
  if (needle.empty() || needle.size() > base.size()) return false;
  for (std::size_t at = 0; at + needle.size() <= base.size(); at += char_width(base, at)) {
    if (base.compare(at, needle.size(), needle) == 0) return true;
  }
  return false;
}

FilenameBlockListResult<bool> add_filename_block_rule(const FilenameBlockList& list, std::string_view text) {
  auto rule = cp932_rule_from_text(text);
  if (!rule) return fail(Kind::InvalidRule);
  if (character_count(rule->cp932) < 2) return fail(Kind::RuleTooShort);
  auto guard = list.state->lock();
  if (!guard) return fail(Kind::Lock);
  auto& state = **guard;
  for (const auto& existing : state.rules) {
    if (existing.cp932 == rule->cp932) return false;
  }
  auto next = state.rules;
  next.push_back(std::move(*rule));
  if (auto ok = persist_filename_block_rules(list.database, next); !ok) return std::unexpected(ok.error());
  state.rules = std::move(next);
  state.revision = next_revision(state.revision);
  return true;
}

FilenameBlockListResult<bool> remove_filename_block_rule(const FilenameBlockList& list, std::string_view text) {
  auto rule = cp932_rule_from_text(text);
  if (!rule) return fail(Kind::InvalidRule);
  auto guard = list.state->lock();
  if (!guard) return fail(Kind::Lock);
  auto& state = **guard;
  std::vector<FilenameBlockRule> next;
  for (const auto& existing : state.rules) {
    if (existing.cp932 != rule->cp932) next.push_back(existing);
  }
  if (next.size() == state.rules.size()) return false;
  if (auto ok = persist_filename_block_rules(list.database, next); !ok) return std::unexpected(ok.error());
  state.rules = std::move(next);
  state.revision = next_revision(state.revision);
  return true;
}

FilenameBlockListResult<void> clear_filename_block_rules(const FilenameBlockList& list) {
  auto guard = list.state->lock();
  if (!guard) return fail(Kind::Lock);
  auto& state = **guard;
  if (state.rules.empty()) return {};
  if (auto ok = persist_filename_block_rules(list.database, {}); !ok) return ok;
  state.rules.clear();
  state.revision = next_revision(state.revision);
  return {};
}

FilenameBlockListResult<void> persist_filename_block_rules(const MainDatabase& database,
                                                           const std::vector<FilenameBlockRule>& rules) {
  auto connection = open_main_database(database);
  if (!connection) {
    FilenameBlockListError e;
    e.kind = Kind::Storage;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return sqlite_error(transaction.error());
  if (auto ok = detail::run_statement(*connection, "DELETE FROM filename_block_rules"); !ok) {
    return sqlite_error(ok.error());
  }
  // One statement for every row: a whole-list replacement of a thousand
  // rules would otherwise spend most of its time compiling the same INSERT.
  auto insert = connection->prepare("INSERT INTO filename_block_rules (sort_order, rule_text) VALUES (?1, ?2)");
  if (!insert) return sqlite_error(PersistenceError::from(std::move(insert.error())));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    insert->reset();
    auto bound = insert->bind(1, static_cast<std::int64_t>(i));
    if (bound) bound = insert->bind_text(2, rules[i].text);
    if (!bound) return sqlite_error(PersistenceError::from(std::move(bound.error())));
    if (auto ran = insert->run(); !ran) return sqlite_error(PersistenceError::from(std::move(ran.error())));
  }
  if (auto ok = commit_transaction(*transaction); !ok) return sqlite_error(ok.error());
  return {};
}

FilenameBlockListResult<FilenameBlockSnapshot> snapshot_filename_block_rules(const FilenameBlockList& list) {
  auto guard = list.state->lock();
  if (!guard) return fail(Kind::Lock);
  return snapshot_of(**guard);
}

FilenameBlockListResult<void> check_filename_block_texts(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    auto rule = cp932_rule_from_text(text);
    if (!rule) return fail(Kind::InvalidRule);
    if (character_count(rule->cp932) < 2) return fail(Kind::RuleTooShort);
  }
  return {};
}

FilenameBlockListResult<FilenameBlockSnapshot> replace_filename_block_rules(const FilenameBlockList& list,
                                                                            std::uint64_t expected_revision,
                                                                            const std::vector<std::string>& texts) {
  std::vector<FilenameBlockRule> next;
  // The CP932 forms kept so far: a long list is checked for repeats in one
  // pass rather than against every earlier rule.
  std::unordered_set<std::string> kept;
  kept.reserve(texts.size());
  for (const auto& text : texts) {
    auto rule = cp932_rule_from_text(text);
    if (!rule) return fail(Kind::InvalidRule);
    if (character_count(rule->cp932) < 2) return fail(Kind::RuleTooShort);
    if (kept.insert(rule->cp932).second) next.push_back(std::move(*rule));
  }
  auto guard = list.state->lock();
  if (!guard) return fail(Kind::Lock);
  auto& state = **guard;
  if (state.revision != expected_revision) return fail(Kind::RevisionConflict);
  if (auto ok = persist_filename_block_rules(list.database, next); !ok) return std::unexpected(ok.error());
  state.rules = std::move(next);
  state.revision = next_revision(state.revision);
  return snapshot_of(state);
}

}  // namespace brellix::persistence
