// Flushing a file's content or a folder's entries to the disk, for the
// renames that must survive a power loss: the file is synced before it is
// renamed and its folder after, so the new name never points at bytes still
// in the page cache and the rename itself is on the disk when the caller
// goes on. Used by the backup generations and the restore swap.
// Blocking; safe on any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace brellix::platform {

// fsync of a regular file or a folder (a link is followed to what it names),
// opened read-only; the error of the open or of the fsync.
std::error_code sync_path(const std::filesystem::path& path);

// The folder that holds `path` ("." for a bare name).
std::filesystem::path containing_folder(const std::filesystem::path& path);

}  // namespace brellix::platform
