#include "import/tolvane_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "import/report_json.h"
#include "support/crypto.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::import {

namespace {

constexpr std::array<std::string_view, 25> kIssueCodes{
    "no-target", "unexpected-file", "file-too-large", "missing-file", "invalid-folder-path", "folder-not-found",
    "not-a-folder", "folder-unreadable", "unreadable", "ambiguous-file", "no-folder", "", "channels",
    "settings-not-initialized", "channel-rejected", "pellar-link-unreadable", "setting-name-registered",
    "channel-selection-without-target", "no-channel-selected", "unknown-channel", "changed", "restart-required",
    "request-io", "request-format", "staged-copy-not-removed"};

nlohmann::json channels_issue_json(const TolvaneChannelsError& error) {
  nlohmann::json issue = nlohmann::json::object();
  issue["error"] = "channels";
  issue["file"] = error.file;
  issue["line"] = error.line;
  issue["reason"] = reason_code(error.problem);
  issue["field"] = error.problem == ChannelsProblem::InvalidValue       ? nlohmann::json(field_name(error.field))
                   : error.problem == ChannelsProblem::UnsupportedCount ? nlohmann::json("count")
                                                                        : nlohmann::json(nullptr);
  if (error.problem == ChannelsProblem::FieldCount) issue["found"] = error.found;
  if (error.problem == ChannelsProblem::MixedLayout) {
    issue["found"] = error.found;
    issue["firstLine"] = error.first_line;
    issue["expected"] = error.expected;
  }
  if (error.problem == ChannelsProblem::DuplicateChannel) issue["firstLine"] = error.first_line;
  return issue;
}

// Closes a descriptor on every path out of a function.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string import_issue_json_text(const ImportIssue& issue) {
  using K = ImportIssueKind;
  if (issue.kind == K::Import && issue.error) return render_import_report(*issue.error);
  if (issue.kind == K::Channels && issue.channels) return channels_issue_json(*issue.channels).dump();
  nlohmann::json object = nlohmann::json::object();
  object["error"] = kIssueCodes[static_cast<std::size_t>(issue.kind)];
  switch (issue.kind) {
    case K::MissingFile:
    case K::Unreadable:
    case K::AmbiguousFile: object["file"] = issue.text; break;
    case K::UnknownChannel: object["channel"] = issue.text; break;
    case K::SettingNameRegistered: object["setting"] = issue.text; break;
    case K::StagedCopyNotRemoved: object["path"] = issue.text; break;
    case K::ChannelRejected: object["line"] = issue.line; break;
    default: break;
  }
  return object.dump();
}

std::string describe(const FolderReadError& error) {
  switch (error.problem) {
    case FolderReadProblem::NotFound: return "the file does not exist";
    case FolderReadProblem::UnexpectedFile: return "the file is not a regular file";
    case FolderReadProblem::TooLarge: return "the file is larger than 33554432 bytes";
    case FolderReadProblem::Io: return std::system_category().message(error.error_number);
  }
  return {};
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

FolderHandle::~FolderHandle() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<FolderHandle, ImportIssue> FolderHandle::open(std::string_view path) {
  const auto fail = [](ImportIssueKind kind) { return std::unexpected(ImportIssue::of(kind)); };
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return fail(ImportIssueKind::InvalidFolderPath);
  }
  for (const auto& component : std::filesystem::path(path)) {
    if (component == "..") return fail(ImportIssueKind::InvalidFolderPath);
  }
  const std::string text(path);
  struct stat link_status {};
  if (::lstat(text.c_str(), &link_status) != 0) {
    return fail(errno == ENOENT || errno == ENOTDIR ? ImportIssueKind::FolderNotFound
                                                    : ImportIssueKind::FolderUnreadable);
  }
  if (S_ISLNK(link_status.st_mode)) return fail(ImportIssueKind::InvalidFolderPath);
  if (!S_ISDIR(link_status.st_mode)) return fail(ImportIssueKind::NotAFolder);
  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(errno == ENOENT ? ImportIssueKind::FolderNotFound
                : errno == ENOTDIR || errno == ELOOP ? ImportIssueKind::NotAFolder
                                                     : ImportIssueKind::FolderUnreadable);
  }
  return FolderHandle(fd);
}

std::optional<std::string> canonical_data_file_name(std::string_view actual_name) {
  if (actual_name.empty() || actual_name.find_first_of("/:\\") != std::string_view::npos ||
      actual_name.back() == ' ' || actual_name.back() == '.' || actual_name == "..") {
    return std::nullopt;
  }
  if (!support::is_valid_utf8(actual_name)) return std::nullopt;
  const auto lowered = ascii_lower(actual_name);
  for (const auto name : {"config", "users", "bans", "channels", "servers", "motd"}) {
    if (lowered == name) return std::string(name);
  }
  if (lowered.size() > 7 && lowered.starts_with("chmotd.")) return "chmotd." + std::string(actual_name.substr(7));
  return std::nullopt;
}

std::expected<FolderListing, ImportIssue> FolderHandle::list() const {
  const auto unreadable = [] { return std::unexpected(ImportIssue::of(ImportIssueKind::FolderUnreadable)); };
  const int listing_fd = ::openat(descriptor_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return unreadable();
  DIR* directory = ::fdopendir(listing_fd);
  if (directory == nullptr) {
    ::close(listing_fd);
    return unreadable();
  }
  FolderListing listing;
  std::optional<ImportIssue> failure;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) failure = ImportIssue::of(ImportIssueKind::FolderUnreadable);
      break;
    }
    const std::string_view name(entry->d_name);
    auto canonical = canonical_data_file_name(name);
    if (!canonical) continue;
    struct stat status {};
    if (::fstatat(descriptor_, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = ImportIssue::of(ImportIssueKind::FolderUnreadable);
      break;
    }
    if (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) continue;
    if (listing.contains(*canonical)) {
      failure = ImportIssue::of(ImportIssueKind::AmbiguousFile, *canonical);
      break;
    }
    listing.emplace(std::move(*canonical),
                    ListedFile{std::string(name), static_cast<std::uint64_t>(status.st_size), S_ISREG(status.st_mode)});
  }
  ::closedir(directory);
  if (failure) return std::unexpected(std::move(*failure));
  return listing;
}

std::expected<std::string, FolderReadError> FolderHandle::read(std::string_view actual_name) const {
  if (actual_name.empty() || actual_name.find('/') != std::string_view::npos ||
      actual_name.find('\0') != std::string_view::npos || actual_name == "." || actual_name == "..") {
    return std::unexpected(FolderReadError{FolderReadProblem::UnexpectedFile});
  }
  const std::string name(actual_name);
  // O_NONBLOCK: opening a FIFO named like a data file must not wait for a
  // writer; O_NOFOLLOW: a link named like one is refused, not followed.
  Descriptor file{::openat(descriptor_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::unexpected(FolderReadError{FolderReadProblem::NotFound});
    if (errno == ELOOP) return std::unexpected(FolderReadError{FolderReadProblem::UnexpectedFile});
    return std::unexpected(FolderReadError{FolderReadProblem::Io, errno});
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return std::unexpected(FolderReadError{FolderReadProblem::Io, errno});
  if (!S_ISREG(status.st_mode)) return std::unexpected(FolderReadError{FolderReadProblem::UnexpectedFile});
  if (static_cast<std::uint64_t>(status.st_size) > kImportFileLimit) {
    return std::unexpected(FolderReadError{FolderReadProblem::TooLarge});
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > kImportFileLimit) return std::unexpected(FolderReadError{FolderReadProblem::TooLarge});
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kImportFileLimit + 1));
    }
    const auto got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FolderReadError{FolderReadProblem::Io, errno});
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kImportFileLimit) return std::unexpected(FolderReadError{FolderReadProblem::TooLarge});
  bytes.resize(filled);
  return bytes;
}

ImportIssue read_issue(std::string_view file, const FolderReadError& error) {
  switch (error.problem) {
    case FolderReadProblem::NotFound: return ImportIssue::of(ImportIssueKind::MissingFile, std::string(file));
    case FolderReadProblem::UnexpectedFile: return ImportIssue::of(ImportIssueKind::UnexpectedFile);
    case FolderReadProblem::TooLarge: return ImportIssue::of(ImportIssueKind::FileTooLarge);
    case FolderReadProblem::Io: return ImportIssue::of(ImportIssueKind::Unreadable, std::string(file));
  }
  return ImportIssue::of(ImportIssueKind::Unreadable, std::string(file));
}

namespace {

std::string_view target_file(std::uint8_t target) {
  static constexpr std::array<std::string_view, 5> kFiles{"config", "users", "bans", "channels", "servers"};
  return target < kFiles.size() ? kFiles[target] : std::string_view();
}

}  // namespace

std::expected<FolderSnapshot, ImportIssue> read_selected_import_files(
    const FolderHandle& folder, const FolderListing& listing, const std::set<std::uint8_t>& targets,
    const std::optional<std::set<std::string, std::less<>>>& channels) {
  FolderSnapshot snapshot;
  std::size_t motd_files = 0;
  std::uint64_t total = 0;
  for (const auto& [canonical, file] : listing) {
    bool wanted = false;
    for (const auto target : targets) wanted = wanted || canonical == target_file(target);
    if (canonical == "motd" && targets.contains(0)) wanted = true;
    if (canonical.starts_with("chmotd.") && targets.contains(3)) {
      wanted = !channels || channels->contains(std::string_view(canonical).substr(7));
    }
    if (!wanted) continue;
    if (!file.regular) return std::unexpected(ImportIssue::of(ImportIssueKind::UnexpectedFile));
    if (file.size > kImportFileLimit) return std::unexpected(ImportIssue::of(ImportIssueKind::FileTooLarge));
    if (canonical.starts_with("chmotd.") && ++motd_files > kSnapshotMotdFileLimit) {
      return std::unexpected(ImportIssue::of(ImportIssueKind::FileTooLarge));
    }
    auto bytes = folder.read(file.actual_name);
    if (!bytes) return std::unexpected(read_issue(canonical, bytes.error()));
    total += bytes->size();
    if (total > kSnapshotByteLimit) return std::unexpected(ImportIssue::of(ImportIssueKind::FileTooLarge));
    snapshot.emplace(canonical, std::move(*bytes));
  }
  return snapshot;
}

std::string sha256_hex(std::string_view bytes) { return support::hex_encode(support::sha256(bytes)); }

}  // namespace brellix::import
