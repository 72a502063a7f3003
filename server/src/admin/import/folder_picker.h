// The folder dialog of the import page, shown by the server on its own
// screen: one dialog at a time for the whole process (a lock-free busy
// flag), each on a short-lived thread "brellix-folder-picker" whose outcome
// the waiting task receives over a one-shot channel. The caller decides who
// may ask (local peers only). Safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/folder_dialog.h"
#include "runtime/select.h"

namespace brellix::admin {

enum class FolderPickerError : std::uint8_t { Unsupported, Busy, Failed };

// The chosen path, none when cancelled.
using PickerOutcome = std::expected<std::optional<std::string>, FolderPickerError>;

using FolderDialog = std::function<std::expected<std::optional<std::string>, platform::FolderDialogFailure>()>;

// Shows `dialog` (the platform's by default) on a new thread and waits for
// it; Busy at once while another dialog is open. A dialog failure writes
// "BRELLIX_FOLDER_PICKER_DEGRADED hresult=0x........"; a thread that cannot
// start writes "BRELLIX_FOLDER_PICKER_DEGRADED spawn error=...".
runtime::Awaitable<PickerOutcome> pick_folder(FolderDialog dialog = platform::show_folder_dialog);

}  // namespace brellix::admin
