// The administration routes that show how the server stands on the
// internet: the update notice, the external address, the server-name check,
// a UPnP run over the listener ports and the port verification. Each only
// wraps its operation; the blocking ones run on the blocking pool.
// The routes' state is shared read-only by every connection task.
#pragma once

#include <memory>
#include <optional>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "persistence/main_database.h"
#include "reachability/external_address.h"
#include "reachability/local_ipv6.h"
#include "reachability/release_notice.h"
#include "reachability/server_name_check.h"
#include "reachability/service_transport.h"
#include "runtime/scheduler.h"
#include "upnp/igd.h"

namespace brellix::admin {

extern const documents::DocumentSpec kPortVerificationRequest;

struct ReachabilityRouteParts {
  persistence::MainDatabase database;
  runtime::BlockingPool* pool = nullptr;  // outlives the routes
  std::shared_ptr<reachability::ReleaseNoticeCell> notice;
  std::shared_ptr<reachability::DetectedExternalAddress> external;
  std::shared_ptr<reachability::LocalIpv6> ipv6;
  std::shared_ptr<reachability::ServerNameCheckService> name_check;
  // The dynamic-DNS transport and its port-check window; the verification
  // and the run's reachability are unavailable without it.
  std::optional<reachability::PellarLinkHandle> link;
  bool link_offline = false;  // the port verification's service word: "offline"
  std::shared_ptr<const upnp::UpnpTransport> upnp;
};

http::Router reachability_routes(ReachabilityRouteParts parts);

}  // namespace brellix::admin
