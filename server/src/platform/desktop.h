// The desktop services of the process entry in their Linux forms: start at
// logon through an XDG autostart entry, the machine identifier from
// /etc/machine-id, and opening a page in the user's browser (xdg-open).
// Blocking; safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brellix::platform {

// $XDG_CONFIG_HOME/autostart/BrellixServer.desktop, with $HOME/.config in
// place of an unset or relative $XDG_CONFIG_HOME; empty when neither is set.
std::filesystem::path autostart_entry_path();

// The Exec value that starts `program`: the path in double quotes with `"`,
// `` ` ``, `$` and `\` escaped, then `\` escaped again as the entry's string
// rules ask.
std::string autostart_exec_value(const std::filesystem::path& program);

struct AutostartStatus {
  bool registered = false;
  bool matches = false;  // registered for exactly this program
};

std::expected<AutostartStatus, std::string> autostart_status(const std::filesystem::path& entry,
                                                             const std::filesystem::path& program);
// The entry's Exec value as written, nullopt when there is no entry; the
// error's text when it cannot be read or has no Exec line.
std::expected<std::optional<std::string>, std::string> read_autostart_value(const std::filesystem::path& entry);
// Writes the entry through a temporary file and a rename.
std::expected<void, std::string> register_autostart(const std::filesystem::path& entry,
                                                    const std::filesystem::path& program);
// A missing entry counts as removed.
std::expected<void, std::string> unregister_autostart(const std::filesystem::path& entry);

// The 32 hexadecimal digits of /etc/machine-id (or `path`), else nothing.
std::optional<std::string> read_machine_id(const std::filesystem::path& path = "/etc/machine-id");

// Starts a program without waiting for it: the process id or the error's text.
using ProgramStarter = std::function<std::expected<int, std::string>(const std::vector<std::string>&)>;

// Hands the URL to xdg-open; the error's text when it cannot start.
std::expected<void, std::string> open_in_browser(const std::string& url, const ProgramStarter& start);

// Replaces `path` as a whole: a temporary file beside it is written and
// synced, renamed over it, and the folder synced, so a crash leaves either
// the old or the new content.
std::expected<void, std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

}  // namespace brellix::platform
