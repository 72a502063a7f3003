#include "platform/folder_dialog.h"

namespace brellix::platform {

std::expected<std::optional<std::string>, FolderDialogFailure> show_folder_dialog() {
  return std::unexpected(FolderDialogFailure{true, 0});
}

bool folder_dialog_available() { return false; }

}  // namespace brellix::platform
