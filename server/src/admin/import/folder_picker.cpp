#include "admin/import/folder_picker.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "observability/event_line.h"
#include "runtime/oneshot.h"
#include "runtime/thread_name.h"

namespace brellix::admin {
namespace {

// Set while a dialog is open or about to open.
std::atomic<bool> g_busy{false};

void run_folder_picker_thread(FolderDialog dialog, runtime::OneshotSender<PickerOutcome> sender) {
  PickerOutcome outcome = std::unexpected(FolderPickerError::Failed);
  auto shown = dialog();
  if (shown) {
    outcome = std::move(*shown);
  } else if (shown.error().unsupported) {
    outcome = std::unexpected(FolderPickerError::Unsupported);
  } else {
    observability::write_event_line("BRELLIX_FOLDER_PICKER_DEGRADED hresult={:#010x}", shown.error().code);
  }
  // The dialog is closed: a request that follows the answer may open the
  // next one, so the flag is cleared before the answer goes.
  g_busy.store(false, std::memory_order_release);
  (void)sender.send(std::move(outcome));
}

}  // namespace

runtime::Awaitable<PickerOutcome> pick_folder(FolderDialog dialog) {
  std::optional<PickerOutcome> outcome;
  if (g_busy.exchange(true, std::memory_order_acq_rel)) outcome = std::unexpected(FolderPickerError::Busy);
  auto [sender, receiver] = runtime::make_oneshot<PickerOutcome>();
  if (!outcome) {
    try {
      std::thread picker([dialog = std::move(dialog), sender = std::move(sender)]() mutable {
        runtime::set_current_thread_name("folder-picker");
        run_folder_picker_thread(std::move(dialog), std::move(sender));
      });
      picker.detach();
    } catch (const std::system_error& error) {
      observability::write_event_line("BRELLIX_FOLDER_PICKER_DEGRADED spawn error={}", error.what());
      g_busy.store(false, std::memory_order_release);
      outcome = std::unexpected(FolderPickerError::Failed);
    }
  }
  if (!outcome) {
    auto received = co_await receiver.receive();
    outcome = received ? std::move(*received) : PickerOutcome(std::unexpected(FolderPickerError::Failed));
  }
  co_return std::move(*outcome);
}

}  // namespace brellix::admin
