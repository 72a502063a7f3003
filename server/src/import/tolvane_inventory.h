// The listing of a folder before it is handed to the import: every entry
// below it, recursively, with its kind, size, time, SHA-256 digest and
// safety flags. The walk goes by directory handles: it never opens a link,
// FIFO, socket or device, digests a file only through a handle whose
// device and inode match the listed entry, and never walks a folder twice.
// Changes nothing. Blocking; one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::import {

enum class InventoryType : std::uint8_t { RegularFile, Directory, Symlink };

struct InventoryEntry {
  std::vector<std::string> path;  // components relative to the root
  std::optional<InventoryType> type;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modified;  // 100 ns intervals since 1601-01-01 UTC
  std::optional<std::string> sha256;
  bool symlink = false;
  bool escape = false;
  bool unreadable = false;
  bool suspected_secret_by_filename = false;
};

enum class InventoryFailure : std::uint8_t { SelectedRootUnreadable, SelectedRootNotDirectory };
// "selected-root-unreadable", "selected-root-not-directory".
std::string_view failure_kind(InventoryFailure failure);

struct Inventory {
  std::string root;  // the resolved root
  std::vector<InventoryEntry> entries;  // sorted by path, component by component
};
std::expected<Inventory, InventoryFailure> walk_inventory(std::string_view absolute_path);

// "root=..." and one tab-separated line per entry, each ended by a line feed.
std::string render_inventory(const Inventory& inventory);

// The quoted form: backslash and double quote escaped, \t \r \n \0, other
// controls and invisible separators as \u{hex}; ill-formed UTF-8 as
// \u{fffd}.
std::string quoted_form(std::string_view text);

// Seconds and nanoseconds since 1970 as 100 ns intervals since 1601.
std::uint64_t intervals_since_1601(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace brellix::import
