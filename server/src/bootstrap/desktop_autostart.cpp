#include "bootstrap/desktop_autostart.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/system.h"

namespace brellix::bootstrap {
namespace {

std::expected<std::filesystem::path, std::string> entry_path() {
  auto entry = platform::autostart_entry_path();
  if (entry.empty()) return std::unexpected(std::string("no configuration folder for the autostart entry"));
  return entry;
}

}  // namespace

settings::AutostartAccess desktop_autostart_access() {
  settings::AutostartAccess access;
  access.read = []() -> std::expected<std::optional<std::string>, std::string> {
    auto entry = entry_path();
    if (!entry) return std::unexpected(std::move(entry.error()));
    return platform::read_autostart_value(*entry);
  };
  access.register_executable = [](const std::string& executable) -> std::expected<void, std::string> {
    auto entry = entry_path();
    if (!entry) return std::unexpected(std::move(entry.error()));
    return platform::register_autostart(*entry, executable);
  };
  access.unregister = []() -> std::expected<void, std::string> {
    auto entry = entry_path();
    if (!entry) return std::unexpected(std::move(entry.error()));
    return platform::unregister_autostart(*entry);
  };
  access.status = [](const std::string& executable) -> std::expected<platform::AutostartStatus, std::string> {
    auto entry = entry_path();
    if (!entry) return std::unexpected(std::move(entry.error()));
    return platform::autostart_status(*entry, executable);
  };
  access.executable_path = []() -> std::expected<std::string, std::string> {
    auto program = platform::executable_path();
    if (!program) return std::unexpected(std::move(program.error()));
    return program->string();
  };
  return access;
}

}  // namespace brellix::bootstrap
