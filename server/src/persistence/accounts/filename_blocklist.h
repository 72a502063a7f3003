// The filename block list: literal strings that the last component of a
// shared file's name must not contain, compared byte for byte on CP932.
// Rules live in `filename_block_rules` and in memory behind one mutex with a
// revision; every change is written to the table first, with the mutex held,
// and made visible only after the commit. Clones share the state and the
// enabled flag. Tests never touch the database; a poisoned mutex makes them
// pass everything and every change fail with Lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/main_database.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::persistence {

struct FilenameBlockRule {
  std::string text;   // trimmed, never empty
  std::string cp932;  // the CP932 bytes of text, never empty
  bool operator==(const FilenameBlockRule&) const = default;
};

enum class FilenameBlockListErrorKind : std::uint8_t {
  InvalidRule,
  RuleTooShort,
  RevisionConflict,
  Storage,
  Sqlite,
  Lock
};
struct FilenameBlockListError {
  FilenameBlockListErrorKind kind = FilenameBlockListErrorKind::Sqlite;
  PersistenceError persistence;  // Storage only
  SqliteError sqlite;            // Sqlite only
};
// "filename block rule is invalid", "filename block list storage failed: ...", ...
std::string describe(const FilenameBlockListError& error);
template <typename T>
using FilenameBlockListResult = std::expected<T, FilenameBlockListError>;

struct FilenameBlockState {
  std::vector<FilenameBlockRule> rules;
  std::uint64_t revision = 1;
};

struct FilenameBlockList {
  MainDatabase database;
  std::shared_ptr<runtime::PoisonableMutex<FilenameBlockState>> state =
      std::make_shared<runtime::PoisonableMutex<FilenameBlockState>>();
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
};

struct FilenameBlockSnapshot {
  std::vector<std::string> texts;
  std::uint64_t revision = 0;
  bool operator==(const FilenameBlockSnapshot&) const = default;
};

// Trimmed and encoded; none when empty or not representable in CP932.
std::optional<FilenameBlockRule> cp932_rule_from_text(std::string_view text);

FilenameBlockListResult<FilenameBlockList> load_filename_block_rules(const MainDatabase& database);
FilenameBlockList empty_filename_block_list(const MainDatabase& database);

// Whether the rule occurs in the part of `name` after the last separator,
// stepping by CP932 characters.
bool filename_contains_rule(std::string_view name, const FilenameBlockRule& rule);

// Allowed first, blocked second, both in input order; entries are moved.
// `name_of` gives an entry's file name bytes.
template <typename Entry, typename NameOf>
std::pair<std::vector<Entry>, std::vector<Entry>> partition_by_filename_rules(const FilenameBlockList& list,
                                                                              std::vector<Entry> entries,
                                                                              NameOf name_of) {
  std::pair<std::vector<Entry>, std::vector<Entry>> out;
  if (!list.enabled->load()) {
    out.first = std::move(entries);
    return out;
  }
  auto guard = list.state->lock();
  if (!guard) {
    out.first = std::move(entries);
    return out;
  }
  for (auto& entry : entries) {
    const std::string_view name = name_of(entry);
    bool blocked = false;
    if (!name.empty()) {
      for (const auto& rule : (*guard)->rules) {
        if (filename_contains_rule(name, rule)) {
          blocked = true;
          break;
        }
      }
    }
    (blocked ? out.second : out.first).push_back(std::move(entry));
  }
  return out;
}

// True when added; false when a rule with the same CP932 bytes exists.
FilenameBlockListResult<bool> add_filename_block_rule(const FilenameBlockList& list, std::string_view text);
// True when removed; false when none matched.
FilenameBlockListResult<bool> remove_filename_block_rule(const FilenameBlockList& list, std::string_view text);
FilenameBlockListResult<void> clear_filename_block_rules(const FilenameBlockList& list);
// Rewrites the table in list order; callers hold the list's mutex.
FilenameBlockListResult<void> persist_filename_block_rules(const MainDatabase& database,
                                                           const std::vector<FilenameBlockRule>& rules);

// The rule texts and the revision, for the administration and the import.
FilenameBlockListResult<FilenameBlockSnapshot> snapshot_filename_block_rules(const FilenameBlockList& list);
// The check a replacement makes of each text, in order: InvalidRule for a
// text with no CP932 form, RuleTooShort for one of a single character.
FilenameBlockListResult<void> check_filename_block_texts(const std::vector<std::string>& texts);
// Replaces the whole list when `expected_revision` is still current.
FilenameBlockListResult<FilenameBlockSnapshot> replace_filename_block_rules(const FilenameBlockList& list,
                                                                            std::uint64_t expected_revision,
                                                                            const std::vector<std::string>& texts);

}  // namespace brellix::persistence
