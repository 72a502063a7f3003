// The rows of the administration API's online-user list: one row per live
// terminal from the registry's published summaries, the link-speed names
// they show, the fold of one user's consecutive terminals into one row and
// the list's sort orders.
// Pure functions over copies; safe from any thread. The level names are
// copied under their cell's read lock by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/keyed_hash.h"
#include "registry/terminal.h"

namespace brellix::admin {

// "14.4" to "T3" for codes 1 to 10; "Unknown" for every other code.
std::string_view link_speed_name(std::uint8_t code);

// One terminal's row, in the list's fixed field order.
struct OnlineUserRow {
  // The user name key, one NUL character, the session identifier text: the
  // list's order and its sort by name.
  std::string ordering_key;
  std::string session_id;
  std::string name;
  std::string level_name;
  std::string client_software;
  std::string reported_speed;
  std::string server_name;
  std::optional<std::string> ip_address;
  std::uint64_t shared_file_count = 0;
  std::uint8_t row_kind = 1;  // 1: a user of this server
  bool cloaked = false;       // the summary's own flag
  std::optional<bool> muzzled;  // the user's representative terminal's flag
  std::uint8_t level = 0;
  std::uint32_t terminal_count = 1;
  bool operator==(const OnlineUserRow&) const = default;
};

// What every row copies from the running server.
struct OnlineRowContext {
  std::array<std::string, 6> level_names;  // display names by level
  std::string server_name;                 // the local server's display name
};

// Appends one row per summary, in order. `share_counts`: beside the
// summaries, each terminal's share count (0 past its end).
// `representative_flags`: the registry's map from user name key to one
// terminal's muzzle flag.
void build_online_user_row(std::span<const registry::SessionSummary> summaries,
                           std::span<const std::uint64_t> share_counts,
                           const registry::NameMap<bool>& representative_flags, const OnlineRowContext& context,
                           std::vector<OnlineUserRow>& out);

// Folds consecutive rows of one user (same key up to the first NUL) into
// one: the terminal count grows (capped at the 32-bit maximum) and each new
// address joins the comma-separated address text once.
std::vector<OnlineUserRow> merge_terminal_rows(std::vector<OnlineUserRow> rows);

// Adds one more terminal's address text to a folded row's address text, as
// the fold does: once, after a ",".
void add_terminal_address(std::optional<std::string>& into, const std::optional<std::string>& address);

enum class OnlineSortKey : std::uint8_t { Ip, Name, Level, Speed, Shared, Server, Software };
// "ip", "name", "level", "speed", "shared", "server", "software"; none for any other word.
std::optional<OnlineSortKey> parse_online_sort_key(std::string_view word);

}  // namespace brellix::admin
