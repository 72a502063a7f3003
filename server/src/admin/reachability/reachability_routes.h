// The administration routes that show how the server stands on the
// internet: the update notice, the external address, the server-name check,
// a UPnP run over the listener ports and the port verification. Each only
// wraps its operation; the blocking ones run on the blocking pool.
// The routes' state is shared read-only by every connection task.
#pragma once

#include <memory>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "persistence/main_database.h"
#include "reachability/external_address.h"
#include "reachability/local_ipv6.h"
#include "reachability/release_notice.h"
#include "reachability/server_name_check.h"
#include "reachability/service_transport.h"
#include "runtime/scheduler.h"
#include "support/shared_handle.h"
#include "upnp/igd.h"

namespace brellix::admin {

extern const documents::DocumentSpec kPortVerificationRequest;

// Built in one designated initializer: every part is there whenever the
// server serves, so a part left out does not compile.
struct ReachabilityRouteParts {
  persistence::MainDatabase database;
  runtime::BlockingPool& pool;  // outlives the routes
  support::SharedHandle<reachability::ReleaseNoticeCell> notice;
  support::SharedHandle<reachability::DetectedExternalAddress> external;
  support::SharedHandle<reachability::LocalIpv6> ipv6;
  support::SharedHandle<reachability::ServerNameCheckService> name_check;
  // The dynamic-DNS transport (HTTPS, or offline) and its port-check window.
  reachability::PellarLinkHandle link;
  bool link_offline = false;  // the port verification's service word: "offline"
  support::SharedHandle<const upnp::UpnpTransport> upnp;
};

http::Router reachability_routes(ReachabilityRouteParts parts);

}  // namespace brellix::admin
