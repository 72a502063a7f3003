// The desktop's modal folder dialog, shown on the calling thread, which it
// blocks until the user answers. This Linux build has no desktop dialog to
// show: every call reports it unsupported, and the administration's folder
// picker answers so. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace brellix::platform {

struct FolderDialogFailure {
  bool unsupported = false;
  std::uint32_t code = 0;  // the failing result code when supported
};

// The chosen folder's path, none when the user cancelled.
std::expected<std::optional<std::string>, FolderDialogFailure> show_folder_dialog();

// Whether this build can show the dialog at all.
bool folder_dialog_available();

}  // namespace brellix::platform
