#include "platform/system.h"

#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace brellix::platform {

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code code;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) return std::unexpected(code.message());
  return self;
}

std::expected<std::filesystem::path, std::string> executable_directory() {
  auto found = executable_path();
  if (!found) return std::unexpected(std::move(found.error()));
  const std::filesystem::path& self = *found;
  if (!self.has_parent_path() || self.parent_path() == self) {
    return std::unexpected(std::string("the executable has no parent directory"));
  }
  return self.parent_path();
}

std::filesystem::path system_temp_directory() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && is_absolute_path(value)) return std::filesystem::path(value);
  return std::filesystem::path("/tmp");
}

std::expected<void, std::string> prepare_private_directory(const std::filesystem::path& root) {
  std::error_code code;
  if (root.has_parent_path()) std::filesystem::create_directories(root.parent_path(), code);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  // Open without following a link, then judge what was opened, so a link
  // swapped in between the checks cannot redirect us.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(std::string("not a private directory: ") + root.string());
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat info {};
  std::expected<void, std::string> result;
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(std::string(std::strerror(errno)));
  } else if (!S_ISDIR(info.st_mode)) {
    result = std::unexpected(std::string("not a private directory: ") + root.string());
  } else if (info.st_uid != ::geteuid()) {
    result = std::unexpected(std::string("directory belongs to another user: ") + root.string());
  } else if ((info.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(std::string(std::strerror(errno)));
  }
  ::close(fd);
  return result;
}

std::expected<std::string, std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return std::unexpected(std::string(std::strerror(errno)));
  name[HOST_NAME_MAX] = '\0';
  if (name[0] == '\0') return std::unexpected(std::string("empty host name"));
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  std::string canonical = name;
  if (::getaddrinfo(name, nullptr, &hints, &found) == 0 && found != nullptr) {
    if (found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') canonical = found->ai_canonname;
    ::freeaddrinfo(found);
  }
  return canonical;
}

std::expected<int, std::string> spawn_child(const std::vector<std::string>& argv, int stderr_fd) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderr_fd >= 0 && stderr_fd != 2) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // Nothing the server holds open (the data-root lock, listening sockets,
  // the databases) may outlive it in a child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return static_cast<int>(pid);
}

}  // namespace brellix::platform
