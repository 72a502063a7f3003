#include "platform/desktop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/system.h"

namespace brellix::platform {
namespace {

std::string error_text(int error) { return std::strerror(error); }

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config != nullptr && is_absolute_path(config)) {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && is_absolute_path(home)) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "autostart" / "BrellixServer.desktop";
}

std::string autostart_exec_value(const std::filesystem::path& program) {
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

std::expected<AutostartStatus, std::string> autostart_status(const std::filesystem::path& entry,
                                                             const std::filesystem::path& program) {
  std::error_code code;
  if (!std::filesystem::exists(entry, code)) {
    if (code) return std::unexpected(code.message());
    return AutostartStatus{};
  }
  std::ifstream in(entry);
  if (!in) return std::unexpected(std::string("cannot read ") + entry.string());
  AutostartStatus status{true, false};
  const std::string expected = "Exec=" + autostart_exec_value(program);
  std::string line;
  while (std::getline(in, line)) {
    if (line == expected) status.matches = true;
  }
  return status;
}

std::expected<std::optional<std::string>, std::string> read_autostart_value(const std::filesystem::path& entry) {
  std::error_code code;
  if (!std::filesystem::exists(entry, code)) {
    if (code) return std::unexpected(code.message());
    return std::optional<std::string>();
  }
  std::ifstream in(entry);
  if (!in) return std::unexpected(std::string("cannot read ") + entry.string());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) return std::optional(line.substr(5));
  }
  return std::unexpected(std::string("the autostart entry has no Exec line"));
}

std::expected<void, std::string> register_autostart(const std::filesystem::path& entry,
                                                    const std::filesystem::path& program) {
  std::error_code code;
  std::filesystem::create_directories(entry.parent_path(), code);
  if (code) return std::unexpected(code.message());
  const std::string text = "[Desktop Entry]\nType=Application\nName=Brellix Server\nExec=" +
                           autostart_exec_value(program) + "\nX-GNOME-Autostart-enabled=true\n";
  return write_file_durably(entry, text);
}

std::expected<void, std::string> unregister_autostart(const std::filesystem::path& entry) {
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return std::unexpected(error_text(errno));
  return {};
}

std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string id;
  if (!in || !std::getline(in, id)) return std::nullopt;
  if (id.size() != 32) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return id;
}

std::expected<void, std::string> open_in_browser(const std::string& url, const ProgramStarter& start) {
  auto started = start({"xdg-open", url});
  if (!started) return std::unexpected(started.error());
  return {};
}

std::expected<void, std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temporary = folder / ("." + path.filename().string() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(error_text(errno));
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(error_text(errno));
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error_text(error));
  }
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    (void)::fsync(directory);
    ::close(directory);
  }
  return {};
}

}  // namespace brellix::platform
