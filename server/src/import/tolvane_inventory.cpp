#include "import/tolvane_inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>

#include "import/tolvane_folder.h"
#include "support/crypto.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::import {

std::string_view failure_kind(InventoryFailure failure) {
  return failure == InventoryFailure::SelectedRootUnreadable ? "selected-root-unreadable"
                                                             : "selected-root-not-directory";
}

std::uint64_t intervals_since_1601(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
  const auto total = seconds + kSecondsFrom1601To1970;
  if (total < 0) return 0;
  return static_cast<std::uint64_t>(total) * 10'000'000u + static_cast<std::uint64_t>(nanoseconds / 100);
}

namespace {

bool needs_code_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

using DeviceInode = std::pair<dev_t, ino_t>;

struct PendingFolder {
  std::vector<std::string> prefix;
  int fd = -1;
  std::size_t entry = SIZE_MAX;  // its own entry; SIZE_MAX for the root
};

struct Walk {
  std::string root;
  std::vector<InventoryEntry> entries;
  std::set<DeviceInode> walked;
};

std::string joined_path(const std::string& root, const std::vector<std::string>& components) {
  std::string path = root;
  for (const auto& component : components) {
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
  }
  return path;
}

bool lies_within(const std::string& resolved, const std::string& root) {
  if (root == "/") return true;
  return resolved == root || (resolved.starts_with(root) && resolved.size() > root.size() && resolved[root.size()] == '/');
}

std::optional<std::string> hash_regular(int directory, const std::string& name, const struct stat& listed) {
  const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat opened {};
  std::optional<std::string> digest;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == listed.st_dev &&
      opened.st_ino == listed.st_ino) {
    support::Sha256Stream stream;
    std::array<char, 65536> buffer{};
    bool failed = false;
    while (true) {
      const auto got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0) break;
      stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (!failed) digest = support::hex_encode(stream.finish());
  }
  ::close(fd);
  return digest;
}

void walk_folder(Walk& walk, int directory, const std::vector<std::string>& prefix,
                 std::vector<PendingFolder>& stack, std::size_t folder_entry) {
  DIR* listing = ::fdopendir(directory);
  if (listing == nullptr) {
    ::close(directory);
    if (folder_entry < walk.entries.size()) walk.entries[folder_entry].unreadable = true;
    return;
  }
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(listing);
    if (item == nullptr) {
      if (errno != 0 && folder_entry < walk.entries.size()) walk.entries[folder_entry].unreadable = true;
      break;
    }
    const std::string name(item->d_name);
    if (name == "." || name == "..") continue;
    InventoryEntry entry;
    entry.path = prefix;
    entry.path.push_back(name);
    struct stat status {};
    if (::fstatat(::dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.unreadable = true;
      walk.entries.push_back(std::move(entry));
      continue;
    }
    entry.size = static_cast<std::uint64_t>(status.st_size);
    entry.modified = intervals_since_1601(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    if (S_ISREG(status.st_mode)) {
      entry.type = InventoryType::RegularFile;
      entry.sha256 = hash_regular(::dirfd(listing), name, status);
      entry.unreadable = !entry.sha256;
    } else if (S_ISDIR(status.st_mode)) {
      entry.type = InventoryType::Directory;
      const int child = ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat opened {};
      if (child < 0 || ::fstat(child, &opened) != 0 || opened.st_dev != status.st_dev ||
          opened.st_ino != status.st_ino) {
        if (child >= 0) ::close(child);
        entry.unreadable = true;
      } else if (!walk.walked.emplace(opened.st_dev, opened.st_ino).second) {
        ::close(child);  // reached twice (a bind mount): listed, not walked again
      } else {
        stack.push_back({entry.path, child, walk.entries.size()});
      }
    } else if (S_ISLNK(status.st_mode)) {
      entry.type = InventoryType::Symlink;
      entry.symlink = true;
      const auto full = joined_path(walk.root, entry.path);
      struct stat target {};
      if (::stat(full.c_str(), &target) != 0) {
        entry.unreadable = true;
      } else if (char* resolved = ::realpath(full.c_str(), nullptr); resolved == nullptr) {
        entry.unreadable = true;
      } else {
        entry.escape = !lies_within(resolved, walk.root);
        std::free(resolved);
      }
    } else {
      // A FIFO, socket or device is listed but never opened.
      entry.unreadable = true;
    }
    walk.entries.push_back(std::move(entry));
  }
  ::closedir(listing);
}

}  // namespace

std::expected<Inventory, InventoryFailure> walk_inventory(std::string_view absolute_path) {
  const std::string given(absolute_path);
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(InventoryFailure::SelectedRootUnreadable);
  Walk walk;
  walk.root = resolved;
  std::free(resolved);
  struct stat status {};
  if (::stat(walk.root.c_str(), &status) != 0) return std::unexpected(InventoryFailure::SelectedRootUnreadable);
  if (!S_ISDIR(status.st_mode)) return std::unexpected(InventoryFailure::SelectedRootNotDirectory);
  const int root_fd = ::open(walk.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::unexpected(InventoryFailure::SelectedRootUnreadable);
  struct stat opened {};
  if (::fstat(root_fd, &opened) != 0) {
    ::close(root_fd);
    return std::unexpected(InventoryFailure::SelectedRootUnreadable);
  }
  walk.walked.emplace(opened.st_dev, opened.st_ino);
  // The root's own listing must succeed; a failure of a subfolder only
  // marks its entry.
  {
    const int probe = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = probe < 0 ? nullptr : ::fdopendir(probe);
    if (listing == nullptr) {
      if (probe >= 0) ::close(probe);
      ::close(root_fd);
      return std::unexpected(InventoryFailure::SelectedRootUnreadable);
    }
    errno = 0;
    while (::readdir(listing) != nullptr) {
    }
    const bool failed = errno != 0;
    ::closedir(listing);
    if (failed) {
      ::close(root_fd);
      return std::unexpected(InventoryFailure::SelectedRootUnreadable);
    }
  }
  std::vector<PendingFolder> stack;
  stack.push_back({{}, root_fd, SIZE_MAX});
  while (!stack.empty()) {
    auto folder = std::move(stack.back());
    stack.pop_back();
    walk_folder(walk, folder.fd, folder.prefix, stack, folder.entry);
  }
  std::sort(walk.entries.begin(), walk.entries.end(),
            [](const InventoryEntry& a, const InventoryEntry& b) { return a.path < b.path; });
  return Inventory{std::move(walk.root), std::move(walk.entries)};
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto start = offset;
    auto code = support::next_code_point(text, offset);
    if (!code) {
      out += "\\u{fffd}";
      offset = start + 1;
      continue;
    }
    switch (*code) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_code_escape(*code)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*code));
        } else {
          out.append(text.substr(start, offset - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string render_inventory(const Inventory& inventory) {
  const auto optional_text = [](const auto& value, auto render) -> std::string {
    return value ? fmt::format("Some({})", render(*value)) : std::string("None");
  };
  static constexpr std::array<std::string_view, 3> kTypes{"RegularFile", "Directory", "Symlink"};
  std::string out = "root=" + quoted_form(inventory.root) + "\n";
  for (const auto& entry : inventory.entries) {
    std::string path;
    for (std::size_t i = 0; i < entry.path.size(); ++i) {
      if (i > 0) path += '/';
      path += entry.path[i];
    }
    out += "path=" + quoted_form(path);
    out += "\ttype=" + optional_text(entry.type, [](InventoryType t) { return std::string(kTypes[static_cast<int>(t)]); });
    out += "\tsize=" + optional_text(entry.size, [](std::uint64_t s) { return std::to_string(s); });
    out += "\tmodified=" + optional_text(entry.modified, [](std::uint64_t m) {
             return fmt::format("SystemTime {{ intervals: {} }}", m);
           });
    out += "\tsha256=" + optional_text(entry.sha256, [](const std::string& s) { return quoted_form(s); });
    out += fmt::format("\tsymlink={}\tescape={}\tunreadable={}\tsuspected_secret_by_filename={}\n", entry.symlink,
                       entry.escape, entry.unreadable, entry.suspected_secret_by_filename);
  }
  return out;
}

}  // namespace brellix::import
