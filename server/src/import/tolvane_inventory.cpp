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

// A folder listed but not yet walked: its name within its parent, the
// identity it had when it was listed, and its own entry.
struct PendingChild {
  std::string name;
  DeviceInode identity;
  std::size_t entry = 0;
};

// One folder on the path from the root to the folder being walked, with the
// child folders still to walk (in listing order; taken from the back, so the
// folders are walked in the order a stack of pending folders gives).
struct Frame {
  std::vector<std::string> prefix;
  DeviceInode identity;
  int fd = -1;  // -1 while let go; the root's is held to the end
  std::vector<PendingChild> children;
};

// How many folders below the root keep their descriptor while the walk is
// below them. The walk never holds more than this, the root's, one listing
// and one file at once, however wide or deep the tree; a folder whose
// descriptor was let go is opened again from its nearest open ancestor.
constexpr std::size_t kOpenFolderCap = 32;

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

// Opens a folder by name under `parent`, without following a link, and only
// if it is still the folder that was listed; -1 otherwise.
int open_folder(int parent, const std::string& name, DeviceInode identity) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || DeviceInode(opened.st_dev, opened.st_ino) != identity) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lists one folder through `directory` (which stays open and owned by the
// caller) and records its entries; returns the child folders to walk.
std::vector<PendingChild> list_folder(Walk& walk, int directory, const std::vector<std::string>& prefix,
                                      std::size_t folder_entry) {
  std::vector<PendingChild> children;
  const int listing_fd = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    if (folder_entry < walk.entries.size()) walk.entries[folder_entry].unreadable = true;
    return children;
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
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.unreadable = true;
      walk.entries.push_back(std::move(entry));
      continue;
    }
    entry.size = static_cast<std::uint64_t>(status.st_size);
    entry.modified = intervals_since_1601(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    if (S_ISREG(status.st_mode)) {
      entry.type = InventoryType::RegularFile;
      entry.sha256 = hash_regular(directory, name, status);
      entry.unreadable = !entry.sha256;
    } else if (S_ISDIR(status.st_mode)) {
      entry.type = InventoryType::Directory;
      // Opened once here to learn whether it can be walked, and let go at
      // once: it is opened again when its turn comes.
      const DeviceInode identity(status.st_dev, status.st_ino);
      const int child = open_folder(directory, name, identity);
      if (child < 0) {
        entry.unreadable = true;
      } else {
        ::close(child);
        if (walk.walked.insert(identity).second) {
          children.push_back({name, identity, walk.entries.size()});
        }  // else reached twice (a bind mount): listed, not walked again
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
  return children;
}

// The descriptor of path[index], opening it again (by name, from its nearest
// open ancestor, each step checked against the listed identity) if it was
// let go; -1 if it cannot be reached as it was listed.
int frame_descriptor(std::vector<Frame>& path, std::size_t index) {
  if (path[index].fd >= 0) return path[index].fd;
  std::size_t open = index;
  while (path[open].fd < 0) --open;  // the root (index 0) is always open
  int current = path[open].fd;
  for (std::size_t step = open + 1; step <= index; ++step) {
    const int next = open_folder(current, path[step].prefix.back(), path[step].identity);
    if (current != path[open].fd) ::close(current);
    if (next < 0) return -1;
    current = next;
  }
  path[index].fd = current;
  return current;
}

// Lets go of the shallowest descriptors (never the root's) beyond the cap.
void limit_open_folders(std::vector<Frame>& path) {
  std::size_t held = 0;
  for (std::size_t i = 1; i < path.size(); ++i) held += path[i].fd >= 0 ? 1 : 0;
  for (std::size_t i = 1; i < path.size() && held > kOpenFolderCap; ++i) {
    if (path[i].fd < 0) continue;
    ::close(path[i].fd);
    path[i].fd = -1;
    --held;
  }
}

// Walks the whole tree below the root depth first.
void walk_tree(Walk& walk, int root_fd, DeviceInode root_identity) {
  std::vector<Frame> path;
  path.push_back({{}, root_identity, root_fd, {}});
  path.back().children = list_folder(walk, root_fd, {}, SIZE_MAX);
  while (!path.empty()) {
    if (path.back().children.empty()) {
      if (path.back().fd >= 0) ::close(path.back().fd);
      path.pop_back();
      continue;
    }
    const auto child = std::move(path.back().children.back());
    path.back().children.pop_back();
    const int parent = frame_descriptor(path, path.size() - 1);
    const int fd = parent < 0 ? -1 : open_folder(parent, child.name, child.identity);
    if (fd < 0) {
      walk.entries[child.entry].unreadable = true;
      continue;
    }
    auto prefix = walk.entries[child.entry].path;
    auto children = list_folder(walk, fd, prefix, child.entry);
    if (children.empty()) {
      ::close(fd);  // nothing below it to open: it never joins the path
      continue;
    }
    path.push_back({std::move(prefix), child.identity, fd, std::move(children)});
    limit_open_folders(path);
  }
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
  walk_tree(walk, root_fd, DeviceInode(opened.st_dev, opened.st_ino));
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
