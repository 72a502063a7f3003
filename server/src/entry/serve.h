// The serve command: its options, the process-wide restart exit code, the
// two JSON failure lines of a failed start, and the command itself, which
// builds the asynchronous runtime and runs the server's main function on it.
// Called from the process's main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "bootstrap/data_root.h"
#include "settings/store/ip_address.h"

namespace brellix::entry {

inline constexpr std::string_view kDefaultAdminBind = "127.0.0.1:38080";
inline constexpr std::uint16_t kDefaultAdminPort = 38080;

struct ServeOptions {
  std::filesystem::path data_root;
  settings::SocketEndpoint admin_bind;
  std::optional<std::string> admin_bind_text;  // as typed; absent when not given
  std::optional<std::string> shutdown_path;
};

// A refused option: the text for standard error (with its line feed).
struct ServeUsageError {
  std::string text;
};

// Options and checks of the serve command; the restart exit code is stored
// in the process-wide cell.
std::expected<ServeOptions, ServeUsageError> parse_serve_arguments(std::span<const std::string> arguments);

// A numeric socket address: dotted IPv4 and port, or a bracketed IPv6
// address and port; no host names.
std::optional<settings::SocketEndpoint> parse_socket_address(std::string_view text);
// "127.0.0.1:38080", "[::1]:1".
std::string format_socket_address(const settings::SocketEndpoint& endpoint);

// One or more ASCII digits, 1 to 255 ("0255" is 255).
std::optional<std::uint8_t> parse_restart_exit_code(std::string_view text);

// The process-wide restart exit code: set at most once (the same code again
// is accepted); answers the code already stored when it differs.
std::expected<void, std::uint8_t> set_restart_exit_code(std::uint8_t code);

// {"stage":..,"path":..,"recovery":..,"source":..} and a line feed.
std::string format_startup_failure_line(const bootstrap::StartupFailure& failure);
// Writes that line and answers 1.
int report_startup_failure(const bootstrap::StartupFailure& failure);

struct AdminServerError {
  enum class Kind : std::uint8_t { InvalidAddress, Bind, Serve };
  Kind kind = Kind::Serve;
  std::string address;   // InvalidAddress: as typed; Bind: the socket address
  std::string recovery;  // Bind
  std::error_code error; // Bind, Serve
};

// The text of an error: "administration address must be a numeric loopback
// socket address: " + the address, ...
std::string describe(const AdminServerError& error);
// "AddressInUse", "PermissionDenied", "AddressNotAvailable", else "Other".
std::string_view error_kind_name(const std::error_code& error);

// Writes the administration failure line (keys in sorted order) and answers 1.
int report_admin_startup_failure(const AdminServerError& error);

// The serve command: the arguments behind the word "serve".
int serve_command(std::span<const std::string> arguments);

}  // namespace brellix::entry
