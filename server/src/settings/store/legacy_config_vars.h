// The legacy server variables of the OpenNap protocol: 25 names, each a view
// on a setting that lives elsewhere (17 fields of the settings snapshot, the
// channel policy's dynamic-channel switch, six columns of the server-link
// settings and the autostart registration), with their value syntax both
// ways and the list, query and change operations.
// Everything here is blocking (the snapshot, the channel policy, the link
// settings and the autostart registration are all storage); the executors
// reach it through settings/store/legacy_config_commands.h, which runs it on
// the blocking pool. Keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/main_database.h"
#include "platform/desktop.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/settings_control.h"
#include "settings/store/snapshot_save.h"

namespace brellix::settings {

enum class ConfigVarError : std::uint8_t { InvalidValue, Conflict, StorageFailed };

template <typename T>
using ConfigVarResult = std::expected<T, ConfigVarError>;

// The class of a failed legacy set, which is also what a linked server is
// told: InvalidValue (0) a refused value, Conflict (1) the settings changed
// underneath, StorageFailed (2) anything else.
ConfigVarError legacy_set_failure_class(const OpenNapSettingsError& error);

// The channel policy store and its live control, as this module uses them.
enum class ChannelPolicyFailure : std::uint8_t { InvalidChannelPolicy, RevisionConflict, Storage };
struct ChannelPolicyAccess {
  std::function<std::expected<ChannelPolicyUpdate, ChannelPolicyFailure>()> load;
  // Writes the four values conditioned on `revision`; answers the stored policy.
  std::function<std::expected<ChannelPolicyUpdate, ChannelPolicyFailure>(std::uint64_t revision,
                                                                         const ChannelPolicyValues& values)>
      update;
  AdoptChannelPolicy adopt;
};

struct LinkSettings {
  bool hub_mode = false;
  bool sync_bans = false;
  bool sync_registered = false;
  bool redirect_enabled = false;
  bool accept_remote_users = true;
  bool sync_blocks = false;
  std::optional<std::uint32_t> max_direct_links;
  std::vector<std::uint16_t> meta_ports;
  bool operator==(const LinkSettings&) const = default;
};
struct LinkSettingsAccess {
  std::function<std::expected<LinkSettings, std::string>()> load;
  // Applies `change` to the stored row as one serialised write, so changes
  // of different variables made at once never undo one another.
  std::function<std::expected<void, std::string>(const std::function<void(LinkSettings&)>& change)> update;
};

struct AutostartAccess {
  // The registration's text, nullopt when absent, or why it cannot be read.
  std::function<std::expected<std::optional<std::string>, std::string>()> read;
  std::function<std::expected<void, std::string>(const std::string& executable)> register_executable;
  std::function<std::expected<void, std::string>()> unregister;
  std::function<std::expected<std::string, std::string>()> executable_path;
  // Whether a registration exists and whether it starts `executable`.
  std::function<std::expected<platform::AutostartStatus, std::string>(const std::string& executable)> status = nullptr;
};

struct LegacyConfigContext {
  persistence::MainDatabase database;
  ChannelPolicyAccess channel_policy;
  OpenNapSettingsControl* control = nullptr;       // saves publish when set
  std::optional<LinkSettingsAccess> link_settings;  // without it the link variables are unavailable
  std::optional<AutostartAccess> autostart;         // without it `auto_startup` cannot be read
};

// The 17 snapshot variables in list order.
extern const std::array<std::string_view, 17> kSnapshotConfigVars;

bool is_legacy_config_var(std::string_view name);

// A server-variable command in words: the first equals sign reads as a
// blank and runs of white space separate the words, so "a=1", "a 1" and
// "a =1" give the same two words.
std::vector<std::string> split_config_command_words(std::string text);
// A variable name as the commands look it up: ASCII letters lowered.
std::string lower_config_var_name(std::string name);

// "1", "on", "true" / "0", "off", "false" (ASCII case ignored), after
// trimming and removing one pair of enclosing double quotes.
std::optional<bool> parse_legacy_boolean(std::string_view value);
// Trimmed, an optional '+', then ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_legacy_number(std::string_view value);
std::string_view format_yes_no(bool value);

std::optional<std::string> get_legacy_config_var(const OpenNapSettings& settings, std::string_view name);
ConfigVarResult<OpenNapSettings> apply_legacy_config_var(OpenNapSettings settings, std::string_view name,
                                                         std::string_view value);

// Load, copy, apply and save, up to five attempts against revision races.
ConfigVarResult<void> set_legacy_config_var(const LegacyConfigContext& context, std::string_view name,
                                            std::string_view value, std::string_view updater);

ConfigVarResult<std::optional<std::string>> get_allow_create_channels(const ChannelPolicyAccess& access,
                                                                      std::string_view name);
ConfigVarResult<void> set_allow_create_channels(const ChannelPolicyAccess& access, std::string_view name,
                                                std::string_view value);

// The three operations of the server-configuration command, blocking.
std::vector<std::pair<std::string, std::string>> list_legacy_config_vars_now(const LegacyConfigContext& context);
ConfigVarResult<std::optional<std::string>> query_legacy_config_var_now(const LegacyConfigContext& context,
                                                                        std::string_view name);
ConfigVarResult<void> change_legacy_config_var_now(const LegacyConfigContext& context, std::string_view name,
                                                   std::string_view value, std::string_view updater);

}  // namespace brellix::settings
