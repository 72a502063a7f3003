// The restart request of a staged Tolvane import: the reviewed selection,
// the folder's files as the preview read them, the prepared passwords, the
// confirmed fingerprint and the actor, kept in
// state/tolvane-import-request.json until the next start takes it. The
// files and every stored credential are sealed with the data root's
// application cipher, so the file holds no readable credential or users-file
// byte; the file is written with mode 0600.
// Blocking file work; one writer (the apply task) and one reader (the
// start-up, before anything else runs).
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "import/prepared_password.h"
#include "import/restore_state_checks.h"
#include "import/tolvane_selection.h"
#include "persistence/accounts/application_secret.h"

namespace brellix::import {

inline constexpr std::uint32_t kRestartRequestVersion = 3;
// The reader refuses a larger file as "request-format".
inline constexpr std::uint64_t kMaxRestartRequestBytes = 1ull << 30;

struct RestartRequest {
  std::uint32_t version = kRestartRequestVersion;
  TargetSet targets;
  ChannelSelection channels;
  FolderSnapshot files;
  PreparedPasswords passwords;
  Fingerprint confirmed;
  std::string actor;
};

std::filesystem::path restart_request_path(const std::filesystem::path& data_root);

// Compact JSON, members in their fixed order, handed to the sink in pieces;
// "request-format" when a value cannot be sealed, "request-io" when the
// sink refuses a piece.
using RequestSink = std::function<bool(std::string_view)>;
std::expected<void, ImportIssue> encode_restart_request_to(const RestartRequest& request,
                                                          const persistence::ApplicationCipher& cipher,
                                                          const RequestSink& sink);
// Read from an open file, strict: one object, no unknown or repeated member,
// every value of its type, at most 127 levels, every sealed value opens;
// "request-format" otherwise. The version is returned as read (the caller
// refuses others). A file's bytes go straight into their vectors; the text is
// never held whole.
std::expected<RestartRequest, ImportIssue> decode_restart_request(std::FILE* file,
                                                                  const persistence::ApplicationCipher& cipher);

// No pending restore and no rollback copy, then the file written whole
// through "<name>.tmp", flushed and renamed into place; "request-io" on a
// file failure (the temporary file is removed).
std::expected<void, ImportIssue> write_staged_import_request(const std::filesystem::path& data_root,
                                                             const RestartRequest& request,
                                                             const persistence::ApplicationCipher& cipher);

// A request taken from its place: its name is already removed, its bytes
// are read through the open file.
struct TakenRequest {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file;
};
// Nothing when no request waits. "request-io" when it cannot be opened or
// removed, "request-format" when it is larger than the reader accepts (it
// is removed all the same).
std::expected<std::optional<TakenRequest>, ImportIssue> take_restart_request(const std::filesystem::path& data_root);

}  // namespace brellix::import
