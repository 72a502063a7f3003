// The linked-server family of the administration API: create, update and
// delete a configured linked server, ask the running link service to connect
// to one now, and read or change the link settings and the revisioned
// redirect settings of the one `server_link_settings` row. The list itself
// (GET /api/v1/admin/linked-servers) belongs to the management pages.
// The store work of each request is one job on the blocking pool; the two
// runtime hooks are awaited on the request's own task. Passwords in a body
// are wiped once the store has encrypted them; none is answered or logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "admin/http/router.h"
#include "links/store/linked_servers.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

enum class LinkConnectOutcome : std::uint8_t { Started, AlreadyLinked, NotFound, Unavailable };

// What the running link service offers the routes. Server-link
// synchronisation and supervision fills both when it runs links; until then
// they stay empty: changes answer that a restart is required and a connect
// request answers 503.
struct LinkRuntimeHooks {
  // One supervisor pass over the stored list; false when it could not read it.
  std::function<runtime::Awaitable<bool>()> apply_settings;
  // Starts an outbound link to the configured server (host as sent; port 0:
  // that host's lowest configured port).
  std::function<runtime::Awaitable<LinkConnectOutcome>(std::string host, std::uint16_t port)> connect;
};

struct LinkedServerRoutesState {
  links::LinkedServerRepository repository;
  // kept alive by: the scheduler, which outlives the router
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<const LinkRuntimeHooks> hooks = std::make_shared<const LinkRuntimeHooks>();
};

// POST, PUT and DELETE /api/v1/admin/linked-servers, POST .../connect, GET
// and PUT /api/v1/admin/link-settings and /api/v1/admin/settings/redirect.
http::Router linked_server_routes(LinkedServerRoutesState state);

// The link-settings change: the four flags, and the two optional ones when
// given, over the stored row inside one BEGIN IMMEDIATE on one connection;
// the redirect switch and ports stay as stored at that moment. Publishes the
// saved record after the commit. Blocking.
links::LinkedServerResult<settings::LinkSettings> store_link_runtime_settings(
    const links::LinkedServerRepository& repository, bool hub_mode, bool sync_bans, bool sync_registered,
    bool accept_remote_users, std::optional<bool> sync_blocks, std::optional<std::uint32_t> max_direct_links);

}  // namespace brellix::admin
