// The backup and restore routes of the administration API: the backup
// settings view, a manual backup, and staging a restore from a generation or
// from an uploaded database file. The handlers take a plain request and give
// a plain response; the administration router mounts them behind its
// authentication middleware and runs each on the blocking pool (every
// handler does blocking file and database work).
// Handlers may run concurrently. Uploads share one file name and are taken
// one at a time under the upload lock; stagings are serialised by the
// staging lock inside stage_restore. Order: upload lock, then staging lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/backup_generations.h"

namespace brellix::persistence::backup_restore {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the authentication middleware attaches to an authenticated request;
// no user name for the password-less local administrator.
struct AuthenticatedAdmin {
  std::optional<std::string> user_name;
};

struct AdminRequest {
  std::string method;
  std::string path;
  HeaderList headers;  // names in any case
  std::string body;
  std::optional<AuthenticatedAdmin> admin;  // absent when the middleware attached none
};

struct AdminResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// {"error": code} with the status, as JSON.
AdminResponse error_response(int status, std::string_view code);
// 503 {"error":"backup_restore_unavailable"}.
AdminResponse backup_restore_unavailable_error();

struct BackupGenerationSummary {
  std::optional<std::uint64_t> registered_users;
  std::string file_name;
  std::string created_at;
  std::string sha256;
  std::uint64_t size_bytes = 0;  // the file's current length
  std::int64_t schema_version = 0;
};

struct BackupSettings {
  std::uint64_t revision = 1;
  std::uint32_t retention_days = 0;
  std::vector<BackupGenerationSummary> generations;  // newest createdAt first
};

// The view's data; fills in and remembers missing user counts.
BackupResult<BackupSettings> read_backup_settings(const BackupContext& context);
// {"revision","retentionDays","generations":[{"fileName","createdAt","sizeBytes","sha256","schemaVersion","registeredUsers"}]}
std::string backup_settings_json(const BackupSettings& settings);

AdminResponse get_settings_backup(const BackupContext& context, const AdminRequest& request);
AdminResponse post_backup_run(const BackupContext& context, const AdminRequest& request);
AdminResponse post_restore_generation(const BackupContext& context, const AdminRequest& request);
AdminResponse put_restore_file(const BackupContext& context, const AdminRequest& request);

// A declared body length: optional "+", decimal digits, fitting 64 bits; only
// tab and visible ASCII or space are allowed in the header value at all.
std::optional<std::uint64_t> parse_declared_length(std::string_view value);

using AdminHandler = std::function<AdminResponse(const AdminRequest&)>;

struct AdminRoute {
  std::string_view method;
  std::string_view path;
  bool body_limit_off = false;  // the upload takes a whole database
  AdminHandler handler;
};

struct BackupRoutes {
  std::shared_ptr<const BackupContext> context;
  std::vector<AdminRoute> routes;
};

// The four routes with their shared context (backups and state folders under
// the data root).
BackupRoutes register_backup_routes(const std::filesystem::path& data_root, const MainDatabase& database,
                                    AuditEventSink operation_log = {});

}  // namespace brellix::persistence::backup_restore
