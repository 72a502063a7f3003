// The mapping of a Tolvane configuration file onto this server's settings:
// the known keys, each read at most once and checked strictly, turned into
// a settings snapshot (a copy of the target's, or a new one) and the
// records of the other settings families. The first value that cannot be
// taken over ends the mapping as one `TolvaneConfigIssue`; unknown keys are
// ignored. An absent key takes the value of the built-in defaults.
// Pure apart from random bytes (defaults, password hashing); safe from any
// thread. Hashing is slow: call it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "channels/registered_channel.h"
#include "import/import_error.h"
#include "import/tolvane_config.h"
#include "settings/point_documents.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::import {

enum class ConfigReason : std::uint8_t {
  Missing, NotInteger, NotZeroOrOne, OutOfRange, OnlyZeroAccepted, OnlyOneAccepted, DiffersFrom, ConflictsWith,
  TooManyPortWords, FirstPortWordDropped, AmbiguousPortWord, NoPortLeft, DuplicatePort, NotIpv4Address,
  BelowOneSecond, NotWholeSeconds, NotWholeMinutes, Empty, ControlCharacter, DoubleQuote, DollarSign, Separator,
  UnknownLanguage, NotGraphicAscii, InvalidPassword, InvalidServerName, NotRepresentableInCp932, InvalidUsername,
  DuplicateName, TooLong, ChannelNameChangedByNormalization, InvalidChannelName, TooSmallForForceEnterChannel,
  UnknownUserModeBits, InvalidFilenameRule, ItemCountDiffersFrom, ItemNotZeroOrOne, UnmatchableRedirectEntry,
  LongerThanIniReadBuffer, EnclosedInQuotes, RejectedByBrellix,
};
std::string_view reason_code(ConfigReason reason);  // "missing", ...

struct TolvaneConfigIssue {
  std::optional<std::uint64_t> line;
  ConfigReason reason = ConfigReason::Missing;
  std::string section;  // as this server spells it
  std::string key;
  std::optional<std::string> related_section;  // DiffersFrom, ConflictsWith, ItemCountDiffersFrom
  std::optional<std::string> related_key;
  std::optional<std::uint64_t> item;   // ItemNotZeroOrOne, UnmatchableRedirectEntry
  std::optional<std::uint64_t> piece;  // InvalidFilenameRule
  friend bool operator==(const TolvaneConfigIssue&, const TolvaneConfigIssue&) = default;
};
// The reason's text ("is out of range", "differs from [Server] Ports", ...).
std::string reason_text(const TolvaneConfigIssue& issue);
// The import error of kind ConfigKey that carries it; its text reads
// "Tolvane config [Server] Ports (line 3) is out of range".
ImportError config_key_error(const TolvaneConfigIssue& issue);

// One forced channel: its name, the levels forced into it and the
// registered channel to create when the target has none of that name.
struct ForceEnterRuleImport {
  std::string name;
  std::vector<settings::ForceEnterLevel> levels;
  std::string section;
  std::string key;
  channels::RegisteredChannel channel;
  bool without_leech = false;  // level 0 is not among the levels
};

struct RedirectListEntry {
  std::string host_port;
  bool check = false;
  friend bool operator==(const RedirectListEntry&, const RedirectListEntry&) = default;
};

struct TolvaneConfigMapping {
  settings::OpenNapSettings settings;
  std::string server_name;  // the one the defaults were built with
  // Channel policy.
  bool allow_dynamic_create = false;
  std::uint8_t max_channels_per_user = 10;
  std::uint16_t max_channels_total = 100;
  std::uint16_t max_channel_public_bytes = 8192;
  bool anonymous_leech_identity = true;
  std::optional<std::uint64_t> max_channels_line;
  std::vector<ForceEnterRuleImport> forced_channels;
  // Points: the mapped settings; the two blocks only when their key was given.
  settings::PointSettings points;
  bool search_block_given = false;
  bool browse_queue_block_given = false;
  // Links.
  bool hub_mode = false;
  bool sync_registrations = true;
  bool sync_bans = true;
  bool accept_remote_user_registrations = true;
  bool redirect_enabled = false;
  std::vector<std::uint16_t> meta_ports{8875};
  std::vector<RedirectListEntry> redirect_entries;
  // Login compatibility; the key is never shown.
  bool compat_login = false;
  std::optional<std::string> compat_key;
  // Log output and the console's hidden notice modes.
  bool log_login_logout = true;
  bool log_search_requests = true;
  bool log_file_transfers = true;
  std::set<std::string> hidden_notice_modes;
  std::vector<std::string> discarded_user_mode_tokens;
  std::vector<std::uint8_t> discarded_user_mode_state_bits;
  // Deny lists and filename rules.
  std::vector<std::string> user_id_fragments;
  std::vector<std::string> password_deny_entries;
  std::vector<std::string> filename_rules;
  std::uint64_t filename_pieces = 0;
  std::uint64_t filename_merged_rules = 0;
  bool hot_list_unlimited = false;
  std::uint64_t imported_key_count = 0;
  std::uint64_t dropped_port_words = 0;
  std::vector<std::string> deferred_keys;  // always empty
};

struct ConfigMappingInputs {
  // The target's snapshot; the mapping is applied to a copy of it.
  std::optional<settings::OpenNapSettings> target;
  // A server name chosen by the caller, used before [Server] ReportHost.
  std::optional<std::string> server_name;
  // The machine's DNS host name, the last resort for the server name.
  std::optional<std::string> host_name;
};

std::expected<TolvaneConfigMapping, TolvaneConfigIssue> map_tolvane_config(const TolvaneConfigDocument& document,
                                                                           const ConfigMappingInputs& inputs);

// A (section, key) pair of the configuration that the mapping takes over.
struct KnownConfigEntry {
  std::string_view section;
  std::string key;
};
// How many of the known entries the file holds: the first section of the
// entry's name (ASCII case ignored) must hold its key (ASCII case ignored).
std::uint64_t count_known_config_entries(const std::vector<KnownConfigEntry>& known,
                                         const TolvaneConfigDocument& file);

}  // namespace brellix::import
