#include "admin/management/management_routes.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "admin/bans/ban_routes.h"
#include "admin/channels/channel_routes.h"
#include "admin/errors.h"
#include "admin/links/links_view.h"
#include "admin/users/generated_password_routes.h"
#include "admin/users/online_actions.h"
#include "admin/users/online_page.h"
#include "admin/users/recovery_routes.h"
#include "admin/users/registered_actions.h"
#include "admin/users/user_password_route.h"
#include "admin/users/user_routes.h"
#include "effects/level_names.h"
#include "persistence/accounts/account_state.h"

namespace brellix::admin::management {

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& document) { return document.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::uint64_t unsigned_count(std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); }

// What a view's page job hands back: its rows already written.
struct RenderedPage {
  std::vector<std::string> rows;
  std::string snapshot;
  std::optional<std::string> next_position;
  std::uint64_t total = 0;
};
// Runs on the blocking pool. Stale continuations are ExpiredCursor, a failed
// read ManagementUnavailable.
using PageJob = std::function<std::expected<RenderedPage, ListError>(const ListRequest&)>;

http::Response list_error_answer(ListError error) {
  return error_response(list_error_status(error), describe(error));
}

std::int64_t unix_now(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// The clock and the pool behind the state's pointers are the server's and
// outlive the router.
runtime::Awaitable<http::Response> serve_list(ManagementState state, http::Request request, ListView view,
                                              PageJob job) {
  http::Response response;
  auto query = read_list_query(request.target);
  std::optional<ListRequest> checked;
  if (!query) {
    response = query.error().answer();
  } else if (auto validated = validate_list_query(*query, view, *state.cursors, state.cursor_key,
                                                  state.clock->now());
             !validated) {
    response = list_error_answer(validated.error());
  } else {
    checked = std::move(*validated);
  }
  if (checked) {
    auto page_job = [job = std::move(job), list = *checked] { return job(list); };
    auto ran = co_await runtime::run_blocking(*state.pool, std::move(page_job));
    if (!ran) {
      response = list_error_answer(ListError::ManagementUnavailable);
    } else if (!*ran) {
      response = list_error_answer(ran->error());
    } else {
      RenderedPage& page = **ran;
      std::optional<std::string> cursor;
      std::optional<ListError> issue_failure;
      if (page.next_position) {
        CursorEntry entry{page.snapshot, *page.next_position, view,           checked->limit,
                          checked->filter, checked->sort,      checked->descending};
        auto issued = issue_cursor(*state.cursors, state.cursor_key, std::move(entry), state.clock->now());
        if (issued) {
          cursor = std::move(*issued);
        } else {
          issue_failure = issued.error();
        }
      }
      response = issue_failure
                     ? list_error_answer(*issue_failure)
                     : json_response(200, write_list_page(page.rows, cursor, page.total, unix_now(*state.clock)));
    }
  }
  co_return response;
}

ListError page_error(handlers::ManagementCode code) {
  return code == handlers::ManagementCode::RevisionConflict ? ListError::ExpiredCursor
                                                            : ListError::ManagementUnavailable;
}

handlers::ManagementPageRequest backend_request(const ListRequest& request) {
  handlers::ManagementPageRequest out;
  out.page_size = request.limit;
  out.filter = request.filter;
  if (request.continuation) {
    out.cursor = request.continuation->position;
    out.expected_revision = request.continuation->snapshot;
  }
  return out;
}

template <typename Row, typename Write>
RenderedPage render(handlers::ManagementPage<Row> page, Write write) {
  RenderedPage out;
  out.rows.reserve(page.rows.size());
  for (const auto& row : page.rows) out.rows.push_back(write(row));
  out.snapshot = std::move(page.revision);
  out.next_position = std::move(page.next_cursor);
  out.total = page.total;
  return out;
}

// The display names of levels 0 to 5, read once per page.
std::array<std::string, 6> level_names(const handlers::ManagementBackend& backend) {
  std::array<std::string, 6> names;
  for (std::uint8_t level = 0; level < names.size(); ++level) {
    names[level] = effects::level_display_name(backend.parts().runtime, level);
  }
  return names;
}

std::optional<persistence::RegisteredUsersSort> registered_sort(const ListRequest& request) {
  if (!request.sort) return std::nullopt;
  return persistence::RegisteredUsersSort{*request.sort, request.descending};
}

PageJob registered_job(std::shared_ptr<const handlers::ManagementBackend> backend) {
  return [backend](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    auto query = backend_request(request);
    query.sort = registered_sort(request);
    auto page = backend->list_registered_users(query);
    if (!page) return std::unexpected(page_error(page.error()));
    const auto names = level_names(*backend);
    return render(std::move(*page), [&names](const persistence::RegisteredUserItem& row) {
      const auto level = static_cast<std::size_t>(std::clamp<std::int64_t>(row.level, 0, 5));
      return write_registered_user_row(row, names[level]);
    });
  };
}

PageJob bans_job(std::shared_ptr<const handlers::ManagementBackend> backend, runtime::Clock* clock) {
  return [backend, clock](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(*clock), 0));
    auto page = backend->list_bans(backend_request(request), now);
    if (!page) return std::unexpected(page_error(page.error()));
    return render(std::move(*page), write_ban_row);
  };
}

PageJob channels_job(std::shared_ptr<const handlers::ManagementBackend> backend) {
  return [backend](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    auto page = backend->list_channels(backend_request(request));
    if (!page) return std::unexpected(page_error(page.error()));
    const auto names = level_names(*backend);
    const auto limit = backend->payload_limit();
    return render(std::move(*page), [&names, limit](const channels::ChannelPageEntry& row) {
      return write_channel_row(row, ChannelRowContext{names[std::min<std::size_t>(row.min_level, 5)], limit});
    });
  };
}

PageJob online_job(std::shared_ptr<const handlers::ManagementBackend> backend) {
  return [backend](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    auto page = list_online_users(*backend, request);
    if (!page) {
      return std::unexpected(page.error() == PageFailure::StaleContinuation ? ListError::ExpiredCursor
                                                                             : ListError::ManagementUnavailable);
    }
    RenderedPage out;
    for (const auto& row : page->rows) out.rows.push_back(write_online_user_row(row));
    out.snapshot = std::move(page->snapshot);
    out.next_position = std::move(page->next_position);
    out.total = page->total;
    return out;
  };
}

PageJob links_job(std::shared_ptr<const links::LinkedServerManagementState> links) {
  return [links](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    auto page = list_linked_servers(*links, request);
    if (!page) return std::unexpected(page.error());
    return RenderedPage{std::move(page->rows), std::move(page->snapshot), std::move(page->next_position), page->total};
  };
}

http::Handler list_route(ManagementState state, ListView view, PageJob job) {
  return [state = std::move(state), view, job = std::move(job)](http::Request request) {
    return serve_list(state, std::move(request), view, job);
  };
}

}  // namespace

std::expected<ManagementState, ListError> new_management_state(
    std::shared_ptr<const handlers::ManagementBackend> backend, observability::OperationRecorder recorder,
    runtime::BlockingPool& pool, runtime::Clock& clock) {
  auto key = new_cursor_key();
  if (!key) return std::unexpected(key.error());
  ManagementState state;
  state.recorder = std::move(recorder);
  state.backend = std::move(backend);
  state.cursor_key = *key;
  state.pool = &pool;
  state.clock = &clock;
  return state;
}

http::Router management_routes(ManagementState state) {
  http::Router router;
  router.route("/api/v1/admin/users/online", "GET", list_route(state, ListView::Online, online_job(state.backend)));
  router.route("/api/v1/admin/users/registered", "GET",
               list_route(state, ListView::Registered, registered_job(state.backend)));
  router.route("/api/v1/admin/linked-servers", "GET", list_route(state, ListView::Links, links_job(state.links)));
  router.route("/api/v1/admin/bans", "GET", list_route(state, ListView::Bans, bans_job(state.backend, state.clock)));
  router.route("/api/v1/admin/channels", "GET",
               list_route(state, ListView::Channels, channels_job(state.backend)));
  add_registered_channel_routes(router, state);
  // Before the routes of one account: the router takes the first pattern
  // that matches a path.
  add_registered_action_route(router, state);
  add_registered_user_routes(router, state);
  add_ban_routes(router, state);
  add_online_action_route(router, state);
  add_generated_password_routes(router, state);
  add_user_password_route(router, state);
  if (auto recovery = recovery_state_of(state)) router.merge(password_recovery_routes(std::move(*recovery)));
  return router;
}

std::string write_registered_user_row(const persistence::RegisteredUserItem& row, std::string_view level_name) {
  Json document;
  document["id"] = row.id_text;
  document["username"] = row.username;
  document["levelName"] = level_name;
  document["level"] = std::clamp<std::int64_t>(row.level, 0, 5);
  document["pointBalance"] = row.point_balance;
  document["transfer"] = Json{{"downloads", unsigned_count(row.downloads)}, {"uploads", unsigned_count(row.uploads)}};
  document["lastIpAddress"] = text_or_null(row.last_address);
  document["lastVisitUtc"] = text_or_null(row.last_visit);
  document["onlineRate"] = row.online_rate ? Json(*row.online_rate) : Json(nullptr);
  document["isFriend"] = row.is_friend;
  document["muzzled"] = row.muzzled;
  document["cloaked"] = row.level >= 2 && (row.state_bits & persistence::kCloakedBit) != 0;
  document["passwordUnset"] = row.password_unset;
  return dump(document);
}

std::string write_ban_row(const persistence::BanListItem& row) {
  Json document;
  document["id"] = row.id_text;
  document["username"] = text_or_null(row.row.username);
  document["ipAddress"] = text_or_null(row.row.ip_address);
  document["bannedAtUtc"] = row.row.banned_at_utc;
  document["expiresAtUtc"] = text_or_null(row.row.expires_at_utc);
  document["reason"] = row.row.reason;
  return dump(document);
}

std::string write_online_user_row(const OnlineUserRow& row) {
  Json document;
  document["id"] = row.session_id;
  document["name"] = row.name;
  document["levelName"] = row.level_name;
  document["level"] = row.level;
  document["sharedFileCount"] = row.shared_file_count;
  document["clientSoftware"] = row.client_software;
  document["reportedSpeed"] = row.reported_speed;
  document["ipAddress"] = text_or_null(row.ip_address);
  document["serverName"] = row.server_name;
  document["muzzled"] = row.muzzled ? Json(*row.muzzled) : Json(nullptr);
  document["cloaked"] = row.cloaked;
  document["terminalCount"] = row.terminal_count;
  return dump(document);
}

}  // namespace brellix::admin::management
