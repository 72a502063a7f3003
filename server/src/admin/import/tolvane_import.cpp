#include "admin/import/tolvane_import.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <filesystem>

#include "admin/access/access.h"
#include "admin/access/auth.h"
#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/import/folder_picker.h"
#include "import/tolvane_channels.h"
#include "import/tolvane_import.h"
#include "import/tolvane_request.h"
#include "import/tolvane_selection.h"
#include "persistence/accounts/application_secret.h"
#include "observability/event_line.h"
#include "settings/document_reader.h"
#include "settings/json_text.h"
#include "support/unicode.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

http::Response unauthenticated() { return http::text_response(401, "text/plain", ""); }

bool has_principal(const http::Request& request) { return request.extensions.get<AuthenticatedAdmin>() != nullptr; }

bool local_peer(const http::Request& request) {
  return request.connection.peer && is_loopback_peer(request.connection.peer->address());
}

std::string trimmed_folder(std::string_view text) { return std::string(support::trim_white_space(text)); }

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTargetFiles{{
    {"settings", "config"}, {"users", "users"}, {"bans", "bans"}, {"channels", "channels"}, {"links", "servers"}}};

// What the scan's blocking task answers: the listing and, when the folder
// has a channels file, its channel list or the issue of reading it.
struct ScanResult {
  import::FolderListing listing;
  std::optional<import::ChannelChoices> channels;
  std::optional<std::string> channels_error;
};

std::expected<ScanResult, import::ImportIssue> scan_folder(const std::string& folder_path) {
  auto folder = import::FolderHandle::open(folder_path);
  if (!folder) return std::unexpected(folder.error());
  auto listing = folder->list();
  if (!listing) return std::unexpected(listing.error());
  ScanResult result{std::move(*listing), std::nullopt, std::nullopt};
  if (const auto channels = result.listing.find("channels"); channels != result.listing.end()) {
    auto bytes = folder->read(channels->second.actual_name);
    if (!bytes) {
      result.channels_error = import::import_issue_json_text(import::read_issue("channels", bytes.error()));
    } else if (auto choices = import::list_channel_choices(*bytes); !choices) {
      import::ImportIssue issue = import::ImportIssue::of(import::ImportIssueKind::Channels);
      issue.channels = choices.error();
      result.channels_error = import::import_issue_json_text(issue);
    } else {
      result.channels = std::move(*choices);
    }
  }
  return result;
}

std::string scan_response(const std::string& folder, const ScanResult& result) {
  Json body = Json::object();
  if (result.channels) {
    Json channels = Json::array();
    for (const auto& channel : result.channels->channels) {
      channels.push_back(Json{{"level", channel.level},
                              {"memberLimit", channel.member_limit},
                              {"name", channel.name},
                              {"topic", channel.topic}});
    }
    body["channels"] = Json{{"channels", std::move(channels)},
                            {"layout", result.channels->layout ? Json(import::layout_name(*result.channels->layout))
                                                               : Json(nullptr)}};
  } else {
    body["channels"] = nullptr;
  }
  body["channelsError"] = result.channels_error ? Json::parse(*result.channels_error) : Json(nullptr);
  Json files = Json::array();
  for (const auto& [name, file] : result.listing) files.push_back(Json{{"name", name}, {"size", file.size}});
  body["files"] = std::move(files);
  body["folder"] = folder;
  Json targets = Json::array();
  for (const auto& [target, file] : kTargetFiles) {
    if (result.listing.contains(file)) targets.push_back(target);
  }
  body["targets"] = std::move(targets);
  return body.dump();
}

// The end of a step whose work ran on the blocking pool: 503 when the task
// was lost, 422 with the issue, 409 when the job became busy meanwhile, else
// what `store` answers, called under the state's mutex.
template <typename Result, typename Store>
http::Response finish_step(ImportApiState& state, Result& result, Store store) {
  if (!result) return error_response(503, "import-unavailable");
  if (!*result) return json_response(422, import::import_issue_json_text(result->error()));
  std::lock_guard lock(state.mutex);
  if (is_busy(state.job)) return error_response(409, "import-running");
  return store(state, std::move(**result));
}

// The authentication middleware guards this route like every other; it
// reads no principal of its own.
runtime::Awaitable<http::Response> get_import_tolvane(ImportApiContext context, http::Request) {
  OrderedJson files = OrderedJson::array();
  std::string job;
  {
    std::lock_guard lock(context.state->mutex);
    for (const auto& [name, bytes] : context.state->files) files.push_back({{"name", name}, {"size", bytes.size()}});
    job = import_job_json(context.state->job);
  }
  auto read = [database = context.database] { return read_last_import_result(database); };
  auto result = co_await runtime::run_blocking(*context.pool, std::move(read));
  if (!result) co_return error_response(503, "import-unavailable");
  if (!*result) {
    observability::write_event_line("BRELLIX_TOLVANE_IMPORT_STATUS_DEGRADED error={}",
                                    persistence::describe(result->error()));
    co_return error_response(503, "import-unavailable");
  }
  OrderedJson body = OrderedJson::object();
  body["files"] = std::move(files);
  body["job"] = OrderedJson::parse(job);
  body["lastResult"] = OrderedJson::parse(**result);
  co_return json_response(200, body.dump());
}

constexpr std::array<documents::FieldSpec, 1> kScanFields{{
    {"folder", documents::FieldKind::Text, documents::Presence::Required},
}};
constexpr documents::DocumentSpec kScanDocument{"ScanRequest", kScanFields};

runtime::Awaitable<http::Response> post_import_tolvane_scan(ImportApiContext context, http::Request request) {
  if (!has_principal(request)) co_return unauthenticated();
  // Whatever keeps the body from reading, the scan answers with its own
  // error rather than the reader's text.
  auto read = documents::read_json_document(request.headers, request.body, kScanDocument);
  if (!read) co_return error_response(400, "invalid-request");
  std::string folder = trimmed_folder(std::get<std::string>((*read)[0]));
  {
    std::lock_guard lock(context.state->mutex);
    if (is_busy(context.state->job)) co_return error_response(409, "import-running");
    context.state->scan.reset();
    context.state->files.clear();
    context.state->preview.reset();
  }
  auto scan = [folder] { return scan_folder(folder); };
  auto result = co_await runtime::run_blocking(*context.pool, std::move(scan));
  co_return finish_step(*context.state, result, [&folder](ImportApiState& state, ScanResult scanned) {
    auto answer = json_response(200, scan_response(folder, scanned));
    state.scan = ScannedFolder{folder, std::move(scanned.listing)};
    return answer;
  });
}

// The target words, each at the index of its target code.
constexpr std::array<std::string_view, 5> kTargetWords{"settings", "users", "bans", "channels", "links"};
static_assert(import::kTargetSettings == 0 && import::kTargetUsers == 1 && import::kTargetBans == 2 &&
              import::kTargetChannels == 3 && import::kTargetLinks == 4);

// One `targets` element: a target word, kept as its code; a repeated word
// counts once.
settings::Status append_target(settings::TextReader& reader, documents::ElementList& list) {
  const int c = reader.peek_token();
  if (c != '"' && c != '{') return std::unexpected(reader.invalid_type_next("variant identifier"));
  auto code = settings::read_enumeration_text(reader, kTargetWords);
  if (!code) return std::unexpected(std::move(code).error());
  if (!list.items.has_value()) {
    list.items = import::TargetSet{};
    list.equal = [](const std::any& left, const std::any& right) {
      return std::any_cast<const import::TargetSet&>(left) == std::any_cast<const import::TargetSet&>(right);
    };
  }
  std::any_cast<import::TargetSet&>(list.items).insert(*code);
  return {};
}

constexpr std::array<documents::FieldSpec, 3> kPreviewFields{{
    {"folder", documents::FieldKind::Text, documents::Presence::Required},
    {"targets", documents::FieldKind::List, documents::Presence::Required, {}, &append_target},
    {"channels", documents::FieldKind::TextList, documents::Presence::DefaultedOrNull},
}};
constexpr documents::DocumentSpec kPreviewDocument{"PreviewRequest", kPreviewFields};
constexpr std::array<documents::FieldSpec, 2> kApplyFields{{
    {"folder", documents::FieldKind::Text, documents::Presence::Required},
    {"previewId", documents::FieldKind::U64, documents::Presence::Required},
}};
constexpr documents::DocumentSpec kApplyDocument{"ApplyRequest", kApplyFields};

// Compared as paths, component by component: a trailing or doubled
// separator makes no difference, letter case does.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool same_folder(std::string_view a, std::string_view b) {
  return a.starts_with('/') == b.starts_with('/') && path_components(a) == path_components(b);
}

std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

struct PreviewResult {
  std::string document;
  import::Fingerprint fingerprint;
  import::FolderSnapshot files;
};

std::expected<PreviewResult, import::ImportIssue> run_admin_import_preview(
    const persistence::MainDatabase& database, const ScannedFolder& scanned, const import::TargetSet& targets,
    const import::ChannelSelection& channels) {
  auto folder = import::FolderHandle::open(scanned.folder);
  if (!folder) return std::unexpected(folder.error());
  auto files = import::read_selected_import_files(*folder, scanned.listing, targets, channels);
  if (!files) return std::unexpected(files.error());
  auto source = import::read_selected_source(*files, targets, channels, unix_now());
  if (!source) return std::unexpected(source.error());
  auto plan = import::plan_import_against_target(*source, database);
  if (!plan) return std::unexpected(plan.error());
  return PreviewResult{import::preview_document_json(*plan), import::fingerprint_of_plan(*plan), std::move(*files)};
}

runtime::Awaitable<http::Response> post_import_tolvane_preview(ImportApiContext context, http::Request request) {
  if (!has_principal(request)) co_return unauthenticated();
  auto read = documents::read_json_document(request.headers, request.body, kPreviewDocument);
  if (!read) co_return read.error().answer();
  std::string folder = trimmed_folder(std::get<std::string>((*read)[0]));
  import::TargetSet targets;
  if (const auto& chosen = std::get<documents::ElementList>((*read)[1]); chosen.items.has_value()) {
    targets = std::any_cast<const import::TargetSet&>(chosen.items);
  }
  import::ChannelSelection channels;
  if (const auto* names = std::get_if<std::vector<std::string>>(&(*read)[2])) {
    channels.emplace(names->begin(), names->end());
  }
  std::optional<ScannedFolder> scanned;
  {
    std::lock_guard lock(context.state->mutex);
    if (is_busy(context.state->job)) co_return error_response(409, "import-running");
    context.state->files.clear();
    context.state->preview.reset();
    if (!context.state->scan) {
      co_return json_response(
          422, import::import_issue_json_text(import::ImportIssue::of(import::ImportIssueKind::NoFolder)));
    }
    if (!same_folder(folder, context.state->scan->folder)) co_return error_response(409, "folder-changed");
    scanned = *context.state->scan;
  }
  auto preview = [database = context.database, scanned = *scanned, targets, channels] {
    return run_admin_import_preview(database, scanned, targets, channels);
  };
  auto result = co_await runtime::run_blocking(*context.pool, std::move(preview));
  co_return finish_step(*context.state, result, [&](ImportApiState& state, PreviewResult previewed) {
    state.files = std::move(previewed.files);
    state.preview =
        StoredPreview{++state.last_preview_id, scanned->folder, targets, channels, std::move(previewed.fingerprint)};
    return json_response(200, R"({"preview":)" + previewed.document + R"(,"previewId":)" +
                                  std::to_string(state.last_preview_id) + "}");
  });
}

// What the apply's blocking work ends with.
struct ApplyOutcome {
  std::optional<import::LiveApplyResult> written;
  std::optional<import::ImportIssue> issue;
  bool staged = false;  // a restart request waits for the next start
};

ApplyOutcome run_admin_import_apply(const ImportApiContext& context, const StoredPreview& preview,
                                    const std::string& actor) {
  import::FolderSnapshot files;
  {
    std::lock_guard lock(context.state->mutex);
    files = context.state->files;
  }
  const auto fail = [](import::ImportIssue issue) { return ApplyOutcome{std::nullopt, std::move(issue)}; };
  auto source = import::read_selected_source(files, preview.targets, preview.channels, unix_now());
  if (!source) return fail(source.error());
  auto plan = import::plan_import_against_target(*source, context.database);
  if (!plan) return fail(plan.error());
  if (import::fingerprint_of_plan(*plan) != preview.fingerprint) {
    return fail(import::ImportIssue::of(import::ImportIssueKind::Changed));
  }
  auto state = context.state;
  auto passwords = import::prepare_imported_passwords(*source, *plan, [state](std::uint64_t done, std::uint64_t total) {
    set_import_job_state(*state, ImportJobHashing{done, total});
  });
  if (!passwords) return fail(passwords.error());
  if (import::selection_needs_restart(preview.targets)) {
    auto cipher = persistence::get_application_cipher(context.database);
    if (!cipher) {
      import::ImportError error{import::ImportErrorKind::TargetDatabase};
      error.causes.push_back(persistence::describe(cipher.error()));
      return fail(import::ImportIssue::wrap(std::move(error)));
    }
    const import::RestartRequest request{import::kRestartRequestVersion, preview.targets, preview.channels,
                                         std::move(files), std::move(*passwords), preview.fingerprint, actor};
    auto written = import::write_staged_import_request(context.data_root, request, *cipher);
    if (!written) return fail(written.error());
    return ApplyOutcome{std::nullopt, std::nullopt, true};
  }
  set_import_job_state(*context.state, ImportJobWriting{});
  auto written = import::apply_import_live(context.database, context.data_root, *source, preview.fingerprint,
                                           *passwords, actor);
  if (!written) return fail(written.error());
  return ApplyOutcome{std::move(*written), std::nullopt};
}

// The apply's own task: runs after the 202 answer and ends in the job
// state the status route reports.
runtime::Awaitable<void> run_import_restart_task(ImportApiContext context, StoredPreview preview, std::string actor) {
  ImportJobState job = ImportJobFailed{R"({"error":"job"})"};
  auto apply = [context, preview, actor] { return run_admin_import_apply(context, preview, actor); };
  auto result = co_await runtime::run_blocking(*context.pool, std::move(apply));
  if (result && result->staged) {
    set_import_job_state(*context.state, ImportJobRestarting{});
    auto launched = context.restart_launcher ? context.restart_launcher()
                                             : std::expected<void, std::string>(std::unexpected("restart unavailable"));
    if (launched) {
      job = ImportJobRestarting{};
    } else {
      observability::write_event_line("BRELLIX_TOLVANE_IMPORT_RESTART_DEGRADED error={}", launched.error());
      job = ImportJobFailed{R"({"error":"restart"})"};
    }
  } else if (result && result->issue) {
    if (result->issue->kind == import::ImportIssueKind::Changed) {
      job = ImportJobChanged{};
    } else {
      job = ImportJobFailed{import::import_issue_json_text(*result->issue)};
    }
  } else if (result && result->written) {
    std::optional<bool> links_applied;
    if (preview.targets.contains(import::kTargetLinks)) {
      links_applied = false;
      if (context.link_apply) {
        auto applying = context.link_apply();
        links_applied = co_await std::move(applying);
      }
    }
    job = ImportJobDone{result->written->backup_file, result->written->details_json, links_applied};
  }
  {
    std::lock_guard lock(context.state->mutex);
    context.state->job = std::move(job);
    context.state->files.clear();
    context.state->preview.reset();
  }
}

runtime::Awaitable<http::Response> post_import_tolvane_apply(ImportApiContext context, http::Request request) {
  const auto* principal = request.extensions.get<AuthenticatedAdmin>();
  if (principal == nullptr) co_return unauthenticated();
  auto read = documents::read_json_document(request.headers, request.body, kApplyDocument);
  if (!read) co_return read.error().answer();
  const std::string folder = trimmed_folder(std::get<std::string>((*read)[0]));
  const std::uint64_t preview_id = std::get<std::uint64_t>((*read)[1]);
  std::optional<StoredPreview> taken;
  {
    std::lock_guard lock(context.state->mutex);
    auto& state = *context.state;
    if (is_busy(state.job)) co_return error_response(409, "import-running");
    if (!state.preview) co_return error_response(409, "preview-stale");
    if (!same_folder(folder, state.preview->folder)) co_return error_response(409, "folder-changed");
    taken = std::move(*state.preview);
    state.preview.reset();
    if (taken->preview_id != preview_id) co_return error_response(409, "preview-stale");
    // The busy test and this change under one hold: two applies never
    // both start.
    state.job = ImportJobHashing{0, 0};
  }
  std::string actor = principal->username ? *principal->username : std::string("loopback-admin");
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, run_import_restart_task(context, std::move(*taken), std::move(actor)),
                        boost::asio::detached);
  co_return json_response(202, R"({"started":true})");
}

runtime::Awaitable<http::Response> get_import_tolvane_folder_picker(http::Request request) {
  if (!has_principal(request)) co_return unauthenticated();
  const bool available = local_peer(request) && platform::folder_dialog_available();
  co_return json_response(200, Json{{"available", available}}.dump());
}

runtime::Awaitable<http::Response> post_import_tolvane_folder_picker(ImportApiContext context, http::Request request) {
  if (!has_principal(request)) co_return unauthenticated();
  if (!local_peer(request)) co_return error_response(403, "folder-picker-local-only");
  auto picking = admin::pick_folder();
  auto outcome = co_await std::move(picking);
  if (!outcome) {
    switch (outcome.error()) {
      case admin::FolderPickerError::Unsupported: co_return error_response(501, "folder-picker-unsupported");
      case admin::FolderPickerError::Busy: co_return error_response(409, "folder-picker-busy");
      case admin::FolderPickerError::Failed: break;
    }
    co_return error_response(503, "folder-picker-failed");
  }
  if (!*outcome) co_return json_response(200, R"({"folder":null})");
  const std::string path = **outcome;
  auto check = [path]() -> std::optional<std::string> {
    auto folder = import::FolderHandle::open(path);
    if (!folder) return import::import_issue_json_text(folder.error());
    return std::nullopt;
  };
  auto checked = co_await runtime::run_blocking(*context.pool, std::move(check));
  if (!checked) co_return error_response(503, "import-unavailable");
  if (*checked) co_return json_response(422, **checked);
  co_return json_response(200, Json{{"folder", path}}.dump());
}

}  // namespace

bool is_busy(const ImportJobState& job) {
  return std::holds_alternative<ImportJobHashing>(job) || std::holds_alternative<ImportJobWriting>(job) ||
         std::holds_alternative<ImportJobRestarting>(job);
}

std::string import_job_json(const ImportJobState& job) {
  OrderedJson out = OrderedJson::object();
  std::visit(
      [&out](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, ImportJobIdle>) {
          out["state"] = "idle";
        } else if constexpr (std::is_same_v<T, ImportJobHashing>) {
          out["state"] = "hashing";
          out["done"] = state.done;
          out["total"] = state.total;
        } else if constexpr (std::is_same_v<T, ImportJobWriting>) {
          out["state"] = "writing";
        } else if constexpr (std::is_same_v<T, ImportJobRestarting>) {
          out["state"] = "restarting";
        } else if constexpr (std::is_same_v<T, ImportJobDone>) {
          out["state"] = "done";
          out["backupFile"] = state.backup_file;
          out["details"] = OrderedJson::parse(state.details_json, nullptr, false);
          out["linksApplied"] = state.links_applied ? OrderedJson(*state.links_applied) : OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<T, ImportJobChanged>) {
          out["state"] = "changed";
        } else {
          out["state"] = "failed";
          out["error"] = OrderedJson::parse(state.error_json, nullptr, false);
        }
      },
      job);
  return out.dump();
}

void set_import_job_state(ImportApiState& state, ImportJobState job) {
  std::lock_guard lock(state.mutex);
  state.job = std::move(job);
}

persistence::PersistenceResult<std::string> read_last_import_result(const persistence::MainDatabase& database) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(connection.error());
  auto statement = persistence::lift(connection->prepare(
      "SELECT occurred_at, outcome, details_json FROM audit_events WHERE action = ?1 ORDER BY id DESC LIMIT 1"));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = persistence::lift(statement->bind_text(1, "admin.import.tolvane")); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = persistence::lift(statement->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string("null");
  auto occurred = persistence::lift(statement->column_text(0));
  auto outcome = persistence::lift(statement->column_text(1));
  auto details = persistence::lift(statement->column_optional_text(2));
  if (!occurred) return std::unexpected(occurred.error());
  if (!outcome) return std::unexpected(outcome.error());
  if (!details) return std::unexpected(details.error());
  Json parsed = details->has_value() ? Json::parse(**details, nullptr, false) : Json(nullptr);
  if (parsed.is_discarded()) parsed = nullptr;
  return Json{{"details", std::move(parsed)}, {"occurredAt", *occurred}, {"outcome", *outcome}}.dump();
}

http::Router tolvane_import_routes(ImportApiContext context) {
  if (!context.state) context.state = std::make_shared<ImportApiState>();
  http::Router router;
  router.route(kImportTolvanePath, "GET", http::bind_state<get_import_tolvane>(context));
  router.route(kImportTolvaneScanPath, "POST", http::bind_state<post_import_tolvane_scan>(context));
  router.route(kImportTolvanePreviewPath, "POST", http::bind_state<post_import_tolvane_preview>(context));
  router.route(kImportTolvaneApplyPath, "POST", http::bind_state<post_import_tolvane_apply>(context));
  router.route(kImportTolvanePickerPath, "GET",
               [](http::Request request) { return get_import_tolvane_folder_picker(std::move(request)); });
  router.route(kImportTolvanePickerPath, "POST", [context](http::Request request) {
    return post_import_tolvane_folder_picker(context, std::move(request));
  });
  return router;
}

}  // namespace brellix::admin
