#include "admin/management/management_routes.h"

#include <functional>

#include "admin/bans/ban_page.h"
#include "admin/bans/ban_routes.h"
#include "admin/channels/channel_routes.h"
#include "admin/errors.h"
#include "admin/links/links_view.h"
#include "admin/management/list_pages.h"
#include "admin/users/generated_password_routes.h"
#include "admin/users/online_actions.h"
#include "admin/users/online_page.h"
#include "admin/users/recovery_routes.h"
#include "admin/users/registered_actions.h"
#include "admin/users/registered_page.h"
#include "admin/users/user_password_route.h"
#include "admin/users/user_routes.h"

namespace brellix::admin {

namespace {

http::Response list_error_answer(ListError error) {
  return error_response(list_error_status(error), describe(error));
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

http::Handler list_route(ManagementState state, ListView view, PageJob job) {
  return [state = std::move(state), view, job = std::move(job)](http::Request request) {
    return serve_list(state, std::move(request), view, job);
  };
}

}  // namespace

std::expected<ManagementState, ListError> new_management_state(
    std::shared_ptr<const features::ManagementBackend> backend, observability::OperationRecorder recorder,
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
  router.route("/api/v1/admin/users/online", "GET", list_route(state, ListView::Online, online_page_job(state.backend)));
  router.route("/api/v1/admin/users/registered", "GET",
               list_route(state, ListView::Registered, registered_page_job(state.backend)));
  router.route("/api/v1/admin/linked-servers", "GET", list_route(state, ListView::Links, linked_server_page_job(state.links)));
  router.route("/api/v1/admin/bans", "GET", list_route(state, ListView::Bans, ban_page_job(state.backend, state.clock)));
  router.route("/api/v1/admin/channels", "GET",
               list_route(state, ListView::Channels, channel_page_job(state.backend)));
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

}  // namespace brellix::admin
