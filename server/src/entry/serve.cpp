#include "entry/serve.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "entry/run_server.h"
#include "features/server_admin/self_restart.h"
#include "observability/event_line.h"
#include "observability/fatal_end.h"
#include "observability/stderr_tee.h"
#include "platform/descriptor_table.h"
#include "platform/system.h"
#include "runtime/escaped_failure.h"
#include "runtime/scheduler.h"
#include "support/unicode.h"

namespace brellix::entry {
namespace {

constexpr std::string_view kUsage =
    "unsupported arguments: use serve [--data-root <absolute-path>] [--admin-bind <loopback-address>] "
    "[--shutdown-path <path>] [--restart-exit-code <1-255>]\n";
constexpr std::string_view kRestartCodeText = "restart exit code must be an integer from 1 to 255\n";


void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The soft limit on open files raised to the hard one before anything is
// opened, and the descriptor table grown to match (once, at start). Answers
// the line that says the figure, written once the server serves: a start
// that fails stays one JSON line.
std::string raise_open_files() {
  const auto raised = platform::raise_open_file_limit();
  if (raised.limit > raised.before) (void)platform::reserve_descriptor_slots();
  std::string line = "BRELLIX_OPEN_FILE_LIMIT limit=" + std::to_string(raised.limit);
  if (raised.error) line += " error=" + *raised.error;
  return line;
}

// Set once a JSON failure line has been written: that line is then the end's
// own last line, and the stop line is not written after it.
std::atomic<bool> failure_line_written{false};

// The runtime and the server's main function on it. What escapes them (the
// runtime's threads cannot be made, say) is a failed start, not a silent end.
// `open_files` is the open-file limit's line, written once the server serves.
int run_serve(ServeOptions options, std::string open_files) {
  try {
    runtime::Scheduler::Options scheduler_options;
    scheduler_options.blocking.max_threads = 512;
    runtime::Scheduler scheduler(scheduler_options);
    RunServerEnvironment environment;
    environment.scheduler = &scheduler;
    environment.on_serving = [open_files](const std::string&, runtime::ShutdownSignal,
                                          std::shared_ptr<platform::RestartRequest>) {
      observability::write_event_line(open_files);
    };
    auto result = scheduler.block_on(run_server(std::move(options), environment));
    int code = 0;
    if (!result) {
      write_stderr("administration task failed: " + std::string(runtime::describe(result.error())) + "\n");
      code = 1;
    } else {
      code = *result;
    }
    scheduler.stop();
    return code;
  } catch (...) {
    const auto failure = runtime::escaped_failure(std::current_exception()).value_or("operation aborted");
    write_stderr("BRELLIX_SERVE_FAILED error=" + observability::bounded_client_text(failure) + "\n");
    return 1;
  }
}

}  // namespace

std::optional<std::uint8_t> parse_restart_exit_code(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

namespace {

bool valid_shutdown_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  return path != "/api/v1/status" && path != "/api/v1/ready" && path != "/api/v1/status/zozi-diz-listeners";
}

}  // namespace

std::optional<settings::SocketEndpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  auto address = settings::parse_ip_address(host);
  if (!address) return std::nullopt;
  return settings::SocketEndpoint{*address, static_cast<std::uint16_t>(value)};
}

std::string format_socket_address(const settings::SocketEndpoint& endpoint) {
  const std::string address = settings::format_ip_address(endpoint.address);
  if (endpoint.address.family == settings::IpFamily::V6) return "[" + address + "]:" + std::to_string(endpoint.port);
  return address + ":" + std::to_string(endpoint.port);
}

// The process has one restart exit code: the cell the restart effects read,
// so that a restart asked for by an operator sees the code given here.
std::expected<void, std::uint8_t> set_restart_exit_code(std::uint8_t code) {
  if (features::set_restart_exit_code(code)) return {};
  const auto stored = features::restart_exit_code();
  if (stored && *stored != code) return std::unexpected(static_cast<std::uint8_t>(*stored));
  return {};
}

std::expected<ServeOptions, ServeUsageError> parse_serve_arguments(std::span<const std::string> arguments) {
  std::optional<std::string> data_root;
  std::optional<std::string> admin_bind;
  std::optional<std::string> shutdown_path;
  std::optional<std::uint8_t> restart;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    if (!support::is_valid_utf8(name)) return std::unexpected(ServeUsageError{"unsupported non-Unicode serve argument\n"});
    if (i + 1 >= arguments.size()) return std::unexpected(ServeUsageError{std::string(kUsage)});
    const std::string& value = arguments[i + 1];
    if (name == "--data-root" && !data_root) {
      data_root = value;
    } else if (name == "--admin-bind" && !admin_bind) {
      if (!support::is_valid_utf8(value)) return std::unexpected(ServeUsageError{"administration bind must be Unicode\n"});
      admin_bind = value;
    } else if (name == "--shutdown-path" && !shutdown_path) {
      if (!support::is_valid_utf8(value)) return std::unexpected(ServeUsageError{"shutdown path must be Unicode\n"});
      shutdown_path = value;
    } else if (name == "--restart-exit-code" && !restart) {
      restart = parse_restart_exit_code(value);
      if (!restart) return std::unexpected(ServeUsageError{std::string(kRestartCodeText)});
    } else {
      return std::unexpected(ServeUsageError{std::string(kUsage)});
    }
  }
  ServeOptions options;
  if (data_root) {
    options.data_root = *data_root;
  } else {
    auto folder = platform::executable_directory();
    if (!folder) {
      return std::unexpected(ServeUsageError{"serve could not locate the program directory: " + folder.error() + "\n"});
    }
    options.data_root = *folder;
  }
  if (!platform::is_absolute_path(options.data_root.native())) {
    return std::unexpected(ServeUsageError{"serve data root must be an absolute path\n"});
  }
  if (shutdown_path && !valid_shutdown_path(*shutdown_path)) {
    return std::unexpected(ServeUsageError{"shutdown path must be a distinct server-relative absolute path\n"});
  }
  options.shutdown_path = shutdown_path;
  const std::string bind_text = admin_bind.value_or(std::string(kDefaultAdminBind));
  auto bind = parse_socket_address(bind_text);
  if (!bind) {
    return std::unexpected(ServeUsageError{
        describe(AdminServerError{AdminServerError::Kind::InvalidAddress, bind_text, {}, {}}) + "\n"});
  }
  options.admin_bind = *bind;
  options.admin_bind_text = admin_bind;
  if (restart) {
    if (auto stored = set_restart_exit_code(*restart); !stored) {
      return std::unexpected(ServeUsageError{"restart exit code is already set to " +
                                             std::to_string(stored.error()) + " in this process\n"});
    }
  }
  return options;
}

std::string format_startup_failure_line(const bootstrap::StartupFailure& failure) {
  std::string line;
  try {
    nlohmann::ordered_json object;
    object["stage"] = failure.stage;
    object["path"] = failure.path;
    object["recovery"] = failure.recovery;
    object["source"] = failure.source;
    line = object.dump();
  } catch (const nlohmann::json::exception&) {
    line = R"({"stage":"serialize-error","source":"path contains invalid UTF-8 characters"})";
  }
  return line + "\n";
}

int report_startup_failure(const bootstrap::StartupFailure& failure) {
  write_stderr(format_startup_failure_line(failure));
  failure_line_written.store(true);
  return 1;
}

std::string_view error_kind_name(const std::error_code& error) {
  if (error == std::errc::address_in_use) return "AddressInUse";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) return "PermissionDenied";
  if (error == std::errc::address_not_available) return "AddressNotAvailable";
  return "Other";
}

std::string describe(const AdminServerError& error) {
  switch (error.kind) {
    case AdminServerError::Kind::InvalidAddress:
      return "administration address must be a numeric loopback socket address: " + error.address;
    case AdminServerError::Kind::Bind:
      return "failed to bind administration listener on " + error.address + ": " + error.error.message();
    case AdminServerError::Kind::Serve:
      return "administration server failed: " + error.error.message();
  }
  return "administration server failed";
}

int report_admin_startup_failure(const AdminServerError& error) {
  // nlohmann's default object keeps its keys in sorted byte order.
  nlohmann::json object;
  switch (error.kind) {
    case AdminServerError::Kind::InvalidAddress:
      object["address"] = error.address;
      object["stage"] = "validate-admin-address";
      break;
    case AdminServerError::Kind::Bind:
      object["address"] = error.address;
      object["errorKind"] = std::string(error_kind_name(error.error));
      object["recovery"] = error.recovery;
      object["source"] = error.error.message();
      object["stage"] = "bind-admin";
      break;
    case AdminServerError::Kind::Serve:
      object["source"] = error.error.message();
      object["stage"] = "serve-admin";
      break;
  }
  write_stderr(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  failure_line_written.store(true);
  return 1;
}

int serve_command(std::span<const std::string> arguments) {
  observability::install_fatal_end_lines();
  observability::install_stderr_tee();
  int code = 0;
  auto options = parse_serve_arguments(arguments);
  if (!options) {
    write_stderr(options.error().text);
    code = 2;
  } else {
    const std::string open_files = raise_open_files();
    code = run_serve(std::move(*options), open_files);
    // Every end of a server that ran says so, last: a log that stops before
    // this line (or a failure line, or a fatal line) tells of a process that
    // did not end. A failed start's JSON line stays the whole of its output.
    if (!failure_line_written.load()) {
      write_stderr("BRELLIX_SERVE_STOPPED exit_code=" + std::to_string(code) + "\n");
    }
  }
  observability::restore_stderr_tee();
  return code;
}

}  // namespace brellix::entry
