#include "admin/tolvane_import.h"

#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/auth.h"
#include "admin/errors.h"
#include "folder_picker/folder_picker.h"
#include "import/tolvane_channels.h"
#include "observability/event_line.h"
#include "support/unicode.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

http::Response json_response(unsigned status, const std::string& body) {
  return http::text_response(status, "application/json", body);
}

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

runtime::Awaitable<http::Response> get_import_tolvane(ImportApiContext context, http::Request request) {
  std::optional<http::Response> response;
  if (!has_principal(request)) response = unauthenticated();
  OrderedJson files = OrderedJson::array();
  std::string job;
  if (!response) {
    std::lock_guard lock(context.state->mutex);
    for (const auto& [name, bytes] : context.state->files) files.push_back({{"name", name}, {"size", bytes.size()}});
    job = import_job_json(context.state->job);
  }
  if (!response) {
    auto read = [database = context.database] { return read_last_import_result(database); };
    auto result = co_await runtime::run_blocking(*context.pool, std::move(read));
    if (!result) {
      response = error_response(503, "import-unavailable");
    } else if (!*result) {
      observability::write_event_line("BRELLIX_TOLVANE_IMPORT_STATUS_DEGRADED error={}",
                                      persistence::describe(result->error()));
      response = error_response(503, "import-unavailable");
    } else {
      OrderedJson body = OrderedJson::object();
      body["files"] = std::move(files);
      body["job"] = OrderedJson::parse(job);
      body["lastResult"] = OrderedJson::parse(**result);
      response = json_response(200, body.dump());
    }
  }
  co_return std::move(*response);
}

runtime::Awaitable<http::Response> post_import_tolvane_scan(ImportApiContext context, http::Request request) {
  std::optional<http::Response> response;
  std::string folder;
  if (!has_principal(request)) response = unauthenticated();
  if (!response) {
    const auto type = request.headers.get("Content-Type");
    const auto body = Json::parse(request.body, nullptr, false);
    const bool json_type = type && (type->starts_with("application/json"));
    if (!json_type || !body.is_object() || !body.contains("folder") || !body["folder"].is_string()) {
      response = error_response(400, "invalid-request");
    } else {
      folder = trimmed_folder(body["folder"].get<std::string>());
    }
  }
  if (!response) {
    std::lock_guard lock(context.state->mutex);
    if (is_busy(context.state->job)) {
      response = error_response(409, "import-running");
    } else {
      context.state->scan.reset();
      context.state->files.clear();
    }
  }
  if (!response) {
    auto scan = [folder] { return scan_folder(folder); };
    auto result = co_await runtime::run_blocking(*context.pool, std::move(scan));
    if (!result) {
      response = error_response(503, "import-unavailable");
    } else if (!*result) {
      response = json_response(422, import::import_issue_json_text(result->error()));
    } else {
      std::lock_guard lock(context.state->mutex);
      if (is_busy(context.state->job)) {
        response = error_response(409, "import-running");
      } else {
        response = json_response(200, scan_response(folder, **result));
        context.state->scan = ScannedFolder{folder, std::move((*result)->listing)};
      }
    }
  }
  co_return std::move(*response);
}

runtime::Awaitable<http::Response> get_import_tolvane_folder_picker(http::Request request) {
  if (!has_principal(request)) co_return unauthenticated();
  const bool available = local_peer(request) && platform::folder_dialog_available();
  co_return json_response(200, Json{{"available", available}}.dump());
}

runtime::Awaitable<http::Response> post_import_tolvane_folder_picker(ImportApiContext context, http::Request request) {
  std::optional<http::Response> response;
  if (!has_principal(request)) response = unauthenticated();
  if (!response && !local_peer(request)) response = error_response(403, "folder-picker-local-only");
  std::optional<folder_picker::PickerOutcome> outcome;
  if (!response) {
    auto picking = folder_picker::pick_folder();
    outcome = co_await std::move(picking);
  }
  if (outcome && !*outcome) {
    switch (outcome->error()) {
      case folder_picker::FolderPickerError::Unsupported:
        response = error_response(501, "folder-picker-unsupported");
        break;
      case folder_picker::FolderPickerError::Busy: response = error_response(409, "folder-picker-busy"); break;
      case folder_picker::FolderPickerError::Failed: response = error_response(503, "folder-picker-failed"); break;
    }
  } else if (outcome && !**outcome) {
    response = json_response(200, R"({"folder":null})");
  } else if (outcome) {
    auto check = [path = ***outcome]() -> std::optional<std::string> {
      auto folder = import::FolderHandle::open(path);
      if (!folder) return import::import_issue_json_text(folder.error());
      return std::nullopt;
    };
    auto checked = co_await runtime::run_blocking(*context.pool, std::move(check));
    if (!checked) {
      response = error_response(503, "import-unavailable");
    } else if (*checked) {
      response = json_response(422, **checked);
    } else {
      response = json_response(200, Json{{"folder", ***outcome}}.dump());
    }
  }
  co_return std::move(*response);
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
  router.route(kImportTolvanePath, "GET",
               [context](http::Request request) { return get_import_tolvane(context, std::move(request)); });
  router.route(kImportTolvaneScanPath, "POST",
               [context](http::Request request) { return post_import_tolvane_scan(context, std::move(request)); });
  router.route(kImportTolvanePickerPath, "GET",
               [](http::Request request) { return get_import_tolvane_folder_picker(std::move(request)); });
  router.route(kImportTolvanePickerPath, "POST", [context](http::Request request) {
    return post_import_tolvane_folder_picker(context, std::move(request));
  });
  return router;
}

}  // namespace brellix::admin
