// The operating-system facts the process entry asks for, in their Linux
// form: absolute paths, the executable's folder, the temporary folder and
// its private share root, the host's name, and the one way a child process
// is started. Safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::platform {

// A path with a leading "/".
bool is_absolute_path(std::string_view path);

// The running program's full path (/proc/self/exe); the error's text when
// it cannot be read.
std::expected<std::filesystem::path, std::string> executable_path();

// The folder of /proc/self/exe; "the executable has no parent directory"
// when the path has none.
std::expected<std::filesystem::path, std::string> executable_directory();

// $TMPDIR when it is set to an absolute path, else /tmp.
std::filesystem::path system_temp_directory();

// Makes `root` (created when missing, parents included) a private folder:
// refused when it is a symbolic link, not a folder or owned by another
// user; its mode is set to 0700. The error's text otherwise.
std::expected<void, std::string> prepare_private_directory(const std::filesystem::path& root);

// The host's canonical name (the resolver's canonical form of gethostname),
// or the plain host name when it does not resolve; the error's text when
// the host name is unavailable.
std::expected<std::string, std::string> host_name();

// Starts `argv` (argv[0] looked up on PATH) without a shell. The child keeps
// descriptors 0 and 1, gets `stderr_fd` as its standard error (-1: the
// process's own) and closes every descriptor above 2. Answers the child's
// process id or the error's text.
std::expected<int, std::string> spawn_child(const std::vector<std::string>& argv, int stderr_fd = -1);

}  // namespace brellix::platform
