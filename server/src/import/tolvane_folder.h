// Reading a Tolvane data folder that the operator names and that this
// process does not trust: the folder is opened once and every file is
// opened relative to that handle without following a link and without
// blocking on a FIFO; only a regular file of at most 32 MiB is read. Names
// are found ignoring ASCII case; two names that differ only in case are
// refused as ambiguous. No path is ever built from file content.
//
// Also the issue object (`ImportIssue`) through which the administration
// import and the staged import report why they stopped.
// Blocking file-system calls: run on the blocking pool or a command's
// thread. A FolderHandle is not shared across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/import_error.h"
#include "import/tolvane_channels.h"

namespace brellix::import {

inline constexpr std::uint64_t kImportFileLimit = 33'554'432;
// What one snapshot may hold: channel MOTD files, and bytes in all.
inline constexpr std::size_t kSnapshotMotdFileLimit = 4'096;
inline constexpr std::uint64_t kSnapshotByteLimit = 67'108'864;

enum class ImportIssueKind : std::uint8_t {
  NoTarget, UnexpectedFile, FileTooLarge, MissingFile, InvalidFolderPath, FolderNotFound, NotAFolder,
  FolderUnreadable, Unreadable, AmbiguousFile, NoFolder, Import, Channels, SettingsNotInitialized, ChannelRejected,
  PellarLinkUnreadable, SettingNameRegistered, ChannelSelectionWithoutTarget, NoChannelSelected, UnknownChannel,
  Changed, RestartRequired, RequestIo, RequestFormat, StagedCopyNotRemoved,
};

struct ImportIssue {
  ImportIssueKind kind = ImportIssueKind::NoTarget;
  // MissingFile, Unreadable, AmbiguousFile: the file; UnknownChannel: the
  // channel; SettingNameRegistered: the setting; StagedCopyNotRemoved: the
  // path.
  std::string text{};
  std::uint64_t line = 0;  // ChannelRejected
  std::optional<ImportError> error{};
  std::optional<TolvaneChannelsError> channels{};

  static ImportIssue of(ImportIssueKind kind, std::string text = {}) { return ImportIssue{kind, std::move(text)}; }
  static ImportIssue wrap(ImportError error) {
    ImportIssue issue{ImportIssueKind::Import};
    issue.error = std::move(error);
    return issue;
  }
};
// The compact JSON text of the issue object: {"error": code, ...members}
// with the members in byte order; an import error's report unchanged.
std::string import_issue_json_text(const ImportIssue& issue);

// Canonical name to actual name and size. Canonical names: "config",
// "users", "bans", "channels", "servers", "motd", and "chmotd." followed by
// the rest of the actual name as written.
struct ListedFile {
  std::string actual_name{};
  std::uint64_t size = 0;
  bool regular = true;
  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};
using FolderListing = std::map<std::string, ListedFile, std::less<>>;
// Canonical name to bytes.
using FolderSnapshot = std::map<std::string, std::string, std::less<>>;

// A file of the folder that could not be read as a data file.
enum class FolderReadProblem : std::uint8_t { NotFound, UnexpectedFile, TooLarge, Io };
struct FolderReadError {
  FolderReadProblem problem = FolderReadProblem::NotFound;
  int error_number = 0;  // Io
};
// "the file does not exist", "the file is not a regular file", "the file is
// larger than 33554432 bytes", or the system's text of the error number.
std::string describe(const FolderReadError& error);

class FolderHandle {
 public:
  FolderHandle(FolderHandle&&) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  // The absolute path without a ".." component, not itself a link, a
  // folder: else "invalid-folder-path", "folder-not-found",
  // "folder-unreadable" or "not-a-folder".
  static std::expected<FolderHandle, ImportIssue> open(std::string_view path);

  // The data files of the folder ("folder-unreadable", "ambiguous-file").
  std::expected<FolderListing, ImportIssue> list() const;
  // One file by its actual name: a regular file of at most the limit.
  std::expected<std::string, FolderReadError> read(std::string_view actual_name) const;

  int descriptor() const { return descriptor_; }

 private:
  explicit FolderHandle(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// The canonical data-file name of an actual name, or none.
std::optional<std::string> canonical_data_file_name(std::string_view actual_name);

// The issue of a read error: "missing-file", "unexpected-file",
// "file-too-large" or "unreadable", naming the file.
ImportIssue read_issue(std::string_view file, const FolderReadError& error);

// The listed files a selection needs (targets by number 0 settings to 4
// links; `channels` narrows the chmotd. files), read into a snapshot;
// "file-too-large" past the snapshot's limits.
std::expected<FolderSnapshot, ImportIssue> read_selected_import_files(
    const FolderHandle& folder, const FolderListing& listing, const std::set<std::uint8_t>& targets,
    const std::optional<std::set<std::string, std::less<>>>& channels);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace brellix::import
