// What an administration import of a Tolvane folder would do: the selected
// files of a folder snapshot read into records, the selection's checks, the
// plan against a target database (users checked against the target's name
// rules and matched with its accounts, bans and linked servers matched by
// key), the preview document built from it and the fingerprint that an
// apply compares to prove the target did not change meanwhile.
// Planning only reads the target. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/tolvane_bans.h"
#include "import/tolvane_channels.h"
#include "import/tolvane_config.h"
#include "import/tolvane_folder.h"
#include "import/tolvane_servers.h"
#include "import/tolvane_settings_plan.h"
#include "import/tolvane_users.h"
#include "channels/registered_channel.h"
#include "persistence/main_database.h"

namespace brellix::import {

// Targets by number: 0 settings, 1 users, 2 bans, 3 channels, 4 links.
inline constexpr std::uint8_t kTargetSettings = 0;
inline constexpr std::uint8_t kTargetUsers = 1;
inline constexpr std::uint8_t kTargetBans = 2;
inline constexpr std::uint8_t kTargetChannels = 3;
inline constexpr std::uint8_t kTargetLinks = 4;
using TargetSet = std::set<std::uint8_t>;
using ChannelSelection = std::optional<std::set<std::string, std::less<>>>;

std::string_view target_word(std::uint8_t target);  // "settings", ...
std::optional<std::uint8_t> parse_target_word(std::string_view word);
// Settings or channels cannot be written into a running server.
bool selection_needs_restart(const TargetSet& targets);

struct SelectedSource {
  TargetSet targets;
  std::optional<TolvaneConfigDocument> config;
  std::optional<TolvaneUsersFile> users;
  std::optional<TolvaneBansFile> bans;
  std::optional<TolvaneChannelsFile> channels;
  std::optional<std::vector<TolvaneServerRecord>> links;
  std::optional<std::string> motd;
  std::map<std::string, std::string, std::less<>> digests;  // file to SHA-256 hex
  FolderSnapshot files;                                     // the files used
};
// The selection's checks, then each chosen target's reader in a fixed
// order; `now` in Unix seconds decides which bans expired.
std::expected<SelectedSource, ImportIssue> read_selected_source(const FolderSnapshot& snapshot,
                                                                const TargetSet& targets,
                                                                const ChannelSelection& channels, std::int64_t now);

struct NotImportedUser {
  std::uint64_t line = 0;
  std::optional<std::string> name;
  std::string reason;
  friend bool operator==(const NotImportedUser&, const NotImportedUser&) = default;
};
struct OverwrittenUser {
  std::string key;
  std::string name;  // as registered
  std::uint8_t level = 0;
  std::string new_name;
  std::uint8_t new_level = 0;
};
struct UsersPlan {
  std::optional<TolvaneLayout> layout;
  std::vector<std::size_t> accepted;  // positions in the source's records, file order
  std::vector<NotImportedUser> not_imported;  // by line
  std::set<std::uint64_t> cleared_leech_lines;
  std::vector<OverwrittenUser> overwritten;  // by key
  std::vector<std::string> password_reissue;
  std::uint64_t cleared_leech_activity = 0;
};
struct MergePlan {
  std::uint64_t imported = 0;
  std::vector<std::string> overwritten;  // sorted, unique
  std::optional<std::uint64_t> skipped;  // bans only
};
// The imported registered channels and what they replace in the target.
struct ChannelsPlan {
  std::optional<TolvaneLayout> layout;
  std::vector<channels::RegisteredChannel> imported;  // file order
  std::vector<std::vector<std::string>> bans;         // per imported channel
  std::vector<std::string> overwritten;               // target names, target order
  std::vector<std::string> unused_motd_files;
};
struct ImportPlan {
  TargetSet targets;
  std::optional<SettingsPlan> settings;
  std::optional<UsersPlan> users;
  std::optional<MergePlan> bans;
  std::optional<ChannelsPlan> channels;
  std::optional<MergePlan> links;
  bool restart_required = false;
};

// The imported channels as registered-channel records (the target's
// two-byte switch decides their names' rules); "channel-rejected" with the
// line of the first that cannot be one.
std::expected<ChannelsPlan, ImportIssue> imported_registered_channels(const TolvaneChannelsFile& file);

struct ChannelMerge {
  std::vector<channels::RegisteredChannel> merged;  // kept target channels, then the imported ones
  std::vector<std::string> overwritten;
};
// A channel's key is its name with ASCII letters lower-cased; a target
// channel whose name breaks the name rule has no key and is always kept.
ChannelMerge merge_registered_channels(const std::vector<channels::RegisteredChannel>& target,
                                       const std::vector<channels::RegisteredChannel>& imported);

// The plan of a selection against the target; nothing is written.
std::expected<ImportPlan, ImportIssue> plan_import_against_target(const SelectedSource& source,
                                                                  const persistence::MainDatabase& database);

// The preview document, compact, members in byte order.
std::string preview_document_json(const ImportPlan& plan);

struct Fingerprint {
  std::vector<std::string> settings;
  std::vector<std::pair<std::string, std::uint8_t>> users;
  std::vector<std::uint64_t> not_imported_users;
  std::vector<std::string> bans;
  std::vector<std::string> channels;
  std::vector<std::string> links;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
Fingerprint fingerprint_of_plan(const ImportPlan& plan);

// The key of an imported ban: both sides by the ban store's key rule, "!"
// between.
std::string imported_ban_key(const TolvaneBanRecord& ban);
// The keys of the bans a database holds, in the same form.
persistence::PersistenceResult<std::set<std::string>> load_target_ban_keys(persistence::Connection& connection);

}  // namespace brellix::import
