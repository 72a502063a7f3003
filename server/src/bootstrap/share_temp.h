// The per-run folder of the share and operation stores under the system
// temporary folder, and the removal of the folders that earlier runs left
// behind. Both sides coordinate through file locks: the guard
// `brellix-temp.lock` serialises creating a run folder against examining
// one, and each run folder's `brellix.lock` stays locked by its server for
// the life of the process, so the cleanup never removes a live server's
// folder. The root `brellix-server` is private (0700) and is never followed
// through a link. Safe from any thread; the cleanup runs on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace brellix::bootstrap {

inline constexpr std::string_view kShareTempRootName = "brellix-server";

class ShareTempFolder {
 public:
  ShareTempFolder(std::filesystem::path folder, int lock_descriptor)
      : folder_(std::move(folder)), lock_descriptor_(lock_descriptor) {}
  ShareTempFolder(ShareTempFolder&& other) noexcept;
  ShareTempFolder& operator=(ShareTempFolder&&) = delete;
  ShareTempFolder(const ShareTempFolder&) = delete;
  ~ShareTempFolder();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path shares_path() const { return folder_ / "shares.sqlite"; }
  std::filesystem::path operations_path() const { return folder_ / "operations.sqlite"; }

 private:
  std::filesystem::path folder_;
  int lock_descriptor_ = -1;  // the run lock, held while this lives
};

struct ShareTempError {
  std::string step;   // "create-share-temp-root", "open-share-temp-guard", ...
  std::string error;  // the operating system's text
};

// "share temporary storage I/O failed during " + step.
std::string describe(const ShareTempError& error);

std::expected<ShareTempFolder, ShareTempError> create_share_temp_folder(const std::filesystem::path& temp_directory);

struct CleanupSummary {
  std::uint64_t removed = 0;
  std::uint64_t in_use = 0;
  std::uint64_t legacy_kept = 0;
  std::uint64_t unknown_kept = 0;
  std::uint64_t warning_count = 0;
  bool operator==(const CleanupSummary&) const = default;
};

// One pass over the run folders; writes its warning, kept and summary lines.
CleanupSummary clean_stale_share_temp(const std::filesystem::path& temp_directory);

}  // namespace brellix::bootstrap
