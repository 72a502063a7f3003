#include "persistence/backup_routes.h"
#include "persistence/restore_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>

#include "persistence/hourly_backup.h"
#include "persistence/staged_restore.h"
#include "support/event_line.h"
#include "support/unicode.h"

namespace brellix::persistence::backup_restore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kPlainContentType = "text/plain; charset=utf-8";
constexpr std::string_view kLoopbackAdmin = "loopback-admin";
constexpr std::size_t kSqliteHeaderSize = 100;
constexpr std::size_t kUploadFrame = 64 * 1024;

// Uploads all use state/restore-upload.sqlite: one at a time.
std::mutex upload_mutex;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

AdminResponse json_response(int status, std::string body) {
  return AdminResponse{status, {{"content-type", std::string(kJsonContentType)}}, std::move(body)};
}

AdminResponse plain_response(int status, std::string body) {
  return AdminResponse{status, {{"content-type", std::string(kPlainContentType)}}, std::move(body)};
}

AdminResponse unauthorized() { return AdminResponse{401, {}, {}}; }

std::string actor_of(const AuthenticatedAdmin& admin) {
  return admin.user_name ? *admin.user_name : std::string(kLoopbackAdmin);
}

AdminResponse restore_staged_response(bool audit_warning) {
  nlohmann::ordered_json body;
  body["restartRequired"] = true;
  body["auditWarning"] = audit_warning;
  return json_response(200, body.dump());
}

AdminResponse restore_failure_response(const BackupError& error) {
  if (error.is(BackupErrorKind::InvalidInput)) return error_response(400, "invalid_restore_database");
  return backup_restore_unavailable_error();
}

// Runs a handler body; anything thrown (allocation, JSON) is the failed
// blocking task of the route.
template <typename Body>
AdminResponse guarded(Body&& body) {
  try {
    return body();
  } catch (...) {
    return backup_restore_unavailable_error();
  }
}

// Adds the count to the manifest on disk through a temporary file; a failure
// is logged and the count is still shown.
void remember_user_count(const fs::path& folder, BackupManifest manifest, std::uint64_t count) {
  // Views may run at once and share the temporary name: one of them must not
  // truncate it while another renames it into place.
  static std::mutex rewriting;
  const std::lock_guard lock(rewriting);
  manifest.registered_users = count;
  const fs::path manifest_path = backup_manifest_path(folder, manifest.database_file);
  const fs::path temporary = with_suffix(manifest_path, ".tmp");
  std::string error_text;
  if (auto bytes = write_backup_manifest(manifest); !bytes) {
    error_text = bytes.error();
  } else {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) {
      error_text = "the manifest could not be written";
    } else {
      std::error_code code;
      fs::rename(temporary, manifest_path, code);
      if (code) error_text = code.message();
    }
  }
  if (error_text.empty()) return;
  std::error_code ignored;
  fs::remove(temporary, ignored);
  support::write_event_line("BRELLIX_BACKUP_USER_COUNT_NOT_REMEMBERED file=" + manifest.database_file +
                            " error=" + error_text);
}

bool content_type_is_json(const AdminRequest& request) {
  auto value = find_header(request.headers, "content-type");
  if (!value) return false;
  std::string_view media = value->substr(0, value->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (equals_ignoring_ascii_case(media, kJsonContentType)) return true;
  return media.size() > 17 && equals_ignoring_ascii_case(media.substr(0, 12), "application/") &&
         equals_ignoring_ascii_case(media.substr(media.size() - 5), "+json");
}

// The uploaded file: written through a plain descriptor so that it can be
// flushed to the disk before staging reads it.
class UploadFile {
 public:
  explicit UploadFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~UploadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  bool is_open() const { return fd_ >= 0; }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  bool sync_and_close() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

 private:
  int fd_ = -1;
};

std::uint32_t big_endian(const std::array<std::uint8_t, kSqliteHeaderSize>& header, std::size_t at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | header[at + i];
  return value;
}

bool sqlite_header_matches(const std::array<std::uint8_t, kSqliteHeaderSize>& header, std::uint64_t declared) {
  static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return false;
  }
  std::uint64_t page_size = big_endian(header, 16, 2);
  if (page_size == 1) {
    page_size = 65536;
  } else if (page_size < 512 || page_size > 32768 || (page_size & (page_size - 1)) != 0) {
    return false;
  }
  const std::uint64_t page_count = big_endian(header, 28, 4);
  if (page_count == 0) return false;
  return page_size * page_count == declared;
}

enum class UploadOutcome : std::uint8_t { Written, Invalid, Unavailable };

// Flushes a folder's entries (the new upload's name) to the disk.
bool sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

// Writes the pieces into the file as they come; only the 100-byte header is
// kept in memory. A refusal returns at once, without reading further.
UploadOutcome write_upload(const fs::path& state_folder, const fs::path& upload_path, const UploadChunkSource& next,
                           std::uint64_t declared) {
  std::error_code code;
  fs::create_directories(state_folder, code);
  if (code) return UploadOutcome::Unavailable;
  UploadFile file(upload_path);
  if (!file.is_open()) return UploadOutcome::Unavailable;

  std::array<std::uint8_t, kSqliteHeaderSize> header{};
  std::size_t header_fill = 0;
  bool header_checked = false;
  std::uint64_t total = 0;
  while (true) {
    auto piece = next();
    if (!piece) return UploadOutcome::Invalid;  // the body could not be read
    if (!*piece) break;
    const std::string_view frame = **piece;
    if (frame.size() > declared - total) return UploadOutcome::Invalid;
    total += frame.size();
    for (std::size_t i = 0; header_fill < kSqliteHeaderSize && i < frame.size(); ++i) {
      header[header_fill++] = static_cast<std::uint8_t>(frame[i]);
    }
    if (!header_checked && header_fill == kSqliteHeaderSize) {
      if (!sqlite_header_matches(header, declared)) return UploadOutcome::Invalid;
      header_checked = true;
    }
    if (!file.write_all(frame)) return UploadOutcome::Unavailable;
  }
  if (total != declared || !header_checked) return UploadOutcome::Invalid;
  if (!file.sync_and_close() || !sync_folder(state_folder)) return UploadOutcome::Unavailable;
  return UploadOutcome::Written;
}

// The pieces of a body held whole, in upload frames.
UploadChunkSource frames_of(std::string_view body) {
  return [body, at = std::size_t{0}]() mutable -> std::expected<std::optional<std::string>, bool> {
    if (at >= body.size()) return std::optional<std::string>();
    std::string piece(body.substr(at, kUploadFrame));
    at += piece.size();
    return std::optional<std::string>(std::move(piece));
  };
}

}  // namespace

AdminResponse error_response(int status, std::string_view code) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = code;
  return json_response(status, body.dump());
}

AdminResponse backup_restore_unavailable_error() { return error_response(503, "backup_restore_unavailable"); }

BackupResult<BackupSettings> read_backup_settings(const BackupContext& context) {
  auto retention = read_backup_retention_days(context);
  if (!retention) return std::unexpected(std::move(retention.error()));
  auto listed = list_backup_generations(context.backups_folder);
  if (!listed) return std::unexpected(BackupError::io(listed.error()));

  BackupSettings settings;
  settings.retention_days = *retention;
  std::sort(listed->begin(), listed->end(), newer_generation);
  for (auto& manifest : *listed) {
    const fs::path database = context.backups_folder / manifest.database_file;
    std::error_code code;
    const auto size = fs::file_size(database, code);
    if (code) return std::unexpected(BackupError::io(code));
    std::optional<std::uint64_t> users = manifest.registered_users;
    if (!users) {
      users = count_registered_users(database);
      if (users) remember_user_count(context.backups_folder, manifest, *users);
    }
    settings.generations.push_back(BackupGenerationSummary{users, manifest.database_file, manifest.created_at,
                                                           manifest.sha256, size, manifest.schema_version});
  }
  return settings;
}

std::string backup_settings_json(const BackupSettings& settings) {
  nlohmann::ordered_json document;
  document["revision"] = settings.revision;
  document["retentionDays"] = settings.retention_days;
  document["generations"] = nlohmann::ordered_json::array();
  for (const auto& generation : settings.generations) {
    nlohmann::ordered_json row;
    row["fileName"] = generation.file_name;
    row["createdAt"] = generation.created_at;
    row["sizeBytes"] = generation.size_bytes;
    row["sha256"] = generation.sha256;
    row["schemaVersion"] = generation.schema_version;
    row["registeredUsers"] =
        generation.registered_users ? nlohmann::ordered_json(*generation.registered_users) : nlohmann::ordered_json();
    document["generations"].push_back(std::move(row));
  }
  return document.dump();
}

AdminResponse get_settings_backup(const BackupContext& context, const AdminRequest&) {
  return guarded([&] {
    auto settings = read_backup_settings(context);
    if (!settings) return backup_restore_unavailable_error();
    return json_response(200, backup_settings_json(*settings));
  });
}

BackupResult<BackupSettings> run_manual_backup_job(const BackupContext& context, std::string_view actor) {
  if (auto written = write_backup_generation(context, "manual"); !written) return std::unexpected(std::move(written.error()));
  if (auto audit = append_main_database_audit(context.main_database, actor, "database.backup.manual", "success");
      !audit) {
    return std::unexpected(std::move(audit.error()));
  }
  if (context.operation_log) {
    context.operation_log(AuditEventRecord{std::string(actor), "database.backup.manual", "main.sqlite", "success"});
  }
  return read_backup_settings(context);
}

AdminResponse post_backup_run(const BackupContext& context, const AdminRequest& request) {
  if (!request.admin) return unauthorized();
  const std::string actor = actor_of(*request.admin);
  return guarded([&] {
    auto settings = run_manual_backup_job(context, actor);
    if (!settings) return backup_restore_unavailable_error();
    return json_response(200, backup_settings_json(*settings));
  });
}

AdminResponse restore_from_generation(const BackupContext& context, std::string_view file_name,
                                      std::string_view actor) {
  if (!support::is_valid_utf8(file_name) || !is_backup_file_name(file_name)) {
    return error_response(400, "invalid_restore_generation");
  }
  return guarded([&] {
    auto source = find_backup_generation(context.backups_folder, std::string(file_name));
    if (!source) return restore_failure_response(source.error());
    auto staged = stage_restore(context, *source, std::string(actor));
    if (!staged) return restore_failure_response(staged.error());
    return restore_staged_response(*staged);
  });
}

AdminResponse post_restore_generation(const BackupContext& context, const AdminRequest& request) {
  if (!request.admin) return unauthorized();
  if (!content_type_is_json(request)) {
    return plain_response(415, "Expected request with `Content-Type: application/json`");
  }
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return plain_response(400, "Failed to parse the request body as JSON");
  if (!body.is_object()) return plain_response(422, "Failed to deserialize the JSON body: expected an object");
  for (const auto& [key, value] : body.items()) {
    if (key != "fileName") {
      return plain_response(422, "Failed to deserialize the JSON body: unknown field `" + key + "`");
    }
  }
  const auto member = body.find("fileName");
  if (member == body.end()) return plain_response(422, "Failed to deserialize the JSON body: missing field `fileName`");
  if (!member->is_string()) {
    return plain_response(422, "Failed to deserialize the JSON body: `fileName` must be a string");
  }
  return restore_from_generation(context, member->get<std::string>(), actor_of(*request.admin));
}

std::optional<std::uint64_t> parse_declared_length(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

FreeSpaceReader statvfs_free_space() {
  return [](const fs::path& folder) -> std::optional<std::uint64_t> {
    std::error_code code;
    const auto space = fs::space(folder, code);
    if (code) return std::nullopt;
    return static_cast<std::uint64_t>(space.available);
  };
}

std::expected<std::uint64_t, AdminResponse> check_restore_upload(const BackupContext& context,
                                                                 const HeaderList& headers,
                                                                 const FreeSpaceReader& free_space) {
  auto header = find_header(headers, "content-length");
  if (!header) return std::unexpected(error_response(400, "invalid_restore_upload"));
  auto declared = parse_declared_length(*header);
  if (!declared || *declared < kSqliteHeaderSize) return std::unexpected(error_response(400, "invalid_restore_upload"));
  // Staging copies the upload once more and backs main.sqlite up: half of
  // what is free, less a reserve, is what an upload may take.
  constexpr std::uint64_t kMinimumReserve = std::uint64_t{256} << 20;
  std::error_code code;
  const auto main_size = fs::file_size(context.main_database.path, code);
  const std::uint64_t reserve = std::max<std::uint64_t>(kMinimumReserve, code ? 0 : static_cast<std::uint64_t>(main_size));
  const auto free = free_space ? free_space(context.state_folder.parent_path()) : std::nullopt;
  const std::uint64_t half = free ? *free / 2 : 0;
  const std::uint64_t limit = half > reserve ? half - reserve : 0;
  if (*declared > limit) {
    return std::unexpected(plain_response(413, "Failed to buffer the request body: length limit exceeded"));
  }
  return *declared;
}

AdminResponse receive_restore_upload(const BackupContext& context, std::uint64_t declared, std::string_view actor,
                                     const UploadChunkSource& next) {
  const fs::path upload = context.state_folder / "restore-upload.sqlite";
  std::lock_guard lock(upload_mutex);
  AdminResponse response = guarded([&] {
    switch (write_upload(context.state_folder, upload, next, declared)) {
      case UploadOutcome::Invalid: return error_response(400, "invalid_restore_upload");
      case UploadOutcome::Unavailable: return backup_restore_unavailable_error();
      case UploadOutcome::Written: break;
    }
    auto staged = stage_restore(context, upload, std::string(actor));
    (void)remove_database_family(upload);
    if (!staged) return restore_failure_response(staged.error());
    return restore_staged_response(*staged);
  });
  // No upload stays behind, whatever the outcome.
  (void)remove_database_family(upload);
  return response;
}

AdminResponse put_restore_file(const BackupContext& context, const AdminRequest& request) {
  if (!request.admin) return unauthorized();
  auto declared = check_restore_upload(context, request.headers, statvfs_free_space());
  if (!declared) return std::move(declared.error());
  return receive_restore_upload(context, *declared, actor_of(*request.admin), frames_of(request.body));
}

BackupRoutes register_backup_routes(const fs::path& data_root, const MainDatabase& database,
                                    AuditEventSink operation_log) {
  auto context = std::make_shared<const BackupContext>(new_backup_context(database, data_root, std::move(operation_log)));
  auto bind = [context](AdminResponse (*handler)(const BackupContext&, const AdminRequest&)) {
    return [context, handler](const AdminRequest& request) { return handler(*context, request); };
  };
  BackupRoutes routes;
  routes.context = context;
  routes.routes = {
      AdminRoute{"GET", "/api/v1/admin/settings/backup", false, bind(get_settings_backup)},
      AdminRoute{"POST", "/api/v1/admin/backup/run", false, bind(post_backup_run)},
      AdminRoute{"POST", "/api/v1/admin/restore/generation", false, bind(post_restore_generation)},
      AdminRoute{"PUT", "/api/v1/admin/restore/file", true, bind(put_restore_file)},
  };
  return routes;
}

}  // namespace brellix::persistence::backup_restore
