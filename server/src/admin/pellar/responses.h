// How the dynamic-DNS routes answer: a link failure as its HTTP status and
// JSON object, the link status in its two written forms (direct: keys in
// the document's order; object: a generic JSON object, keys ascending, to
// which a route adds keys), and the tie that makes the primary host the
// server name.
// The writers are pure; the two responders run their work as blocking jobs
// and hold no lock across an await.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/http/message.h"
#include "pellar_link/link.h"
#include "pellar_link/status.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_control.h"

namespace brellix::admin {

// 422 invalid_input, 409 not_linked, 422 bad_credentials, 422 rejected with
// `code`, 429 rate_limited with `retryAfter`, 503 pellar_unavailable with
// `code` and `retryAfter`, 502 pellar_unreachable, 502 pellar_unexpected,
// 503 pellar_link_unavailable.
http::Response pellar_error_response(const pellar_link::PellarLinkError& error);

std::string link_status_direct_json(const pellar_link::LinkStatus& status);
// The object form with `added` boolean members put in among the others.
std::string link_status_object_json(const pellar_link::LinkStatus& status,
                                    const std::vector<std::pair<std::string, bool>>& added = {});

// What the server-name tie saves through.
struct ServerNameTie {
  std::shared_ptr<settings::OpenNapSettingsControl> control;
  persistence::MainDatabase database;
};

// True when the stored server name equals `host_name` afterwards: unchanged
// when it already does, else set through apply_checked_settings_text and
// saved against the revision it read, reloading after a revision conflict,
// three attempts in all. Blocking. `before_save` runs between the load and
// the save of each attempt (tests make conflicts with it).
bool save_primary_as_server_name(const ServerNameTie& tie, std::string_view host_name, std::string_view actor,
                                 const std::function<void()>& before_save = {});

// The status job, answered in the direct form or as its failure.
// kept alive by: the server's blocking pool, which outlives every request task
runtime::Awaitable<http::Response> respond_with_link_status(runtime::BlockingPool& pool,
                                                            std::shared_ptr<pellar_link::PellarLink> link);

// The status job, then (with a primary host) the tie as a job of its own;
// the object form with `serverNameSaved` when a primary host is named.
// kept alive by: the server's blocking pool, which outlives every request task
runtime::Awaitable<http::Response> respond_with_link_status_and_server_name(
    // kept alive by: the server's blocking pool, which outlives every request task
    runtime::BlockingPool& pool, ServerNameTie tie, std::string actor, std::shared_ptr<pellar_link::PellarLink> link);

}  // namespace brellix::admin
