// The thirteen administration routes of the dynamic-DNS link under
// /api/v1/admin/pellar: the status, the account, device registration, the
// hosts and their selection, domains, availability, an update now and the
// IPv6 switch. Each handler reads its input, runs one link operation as a
// blocking job and answers its document or the link failure. No audit
// record, no event line; no request body is ever logged.
// Built once at router assembly; handlers keep no state between requests.
#pragma once

#include <memory>

#include "admin/http/router.h"
#include "admin/pellar/responses.h"

namespace brellix::admin {

inline constexpr std::string_view kPellarPath = "/api/v1/admin/pellar";

struct PellarRouteState {
  std::shared_ptr<pellar_link::PellarLink> link;  // null: every route answers 500
  ServerNameTie tie;                              // the PUT host and POST hosts routes
  runtime::BlockingPool* pool = nullptr;          // kept alive by: the server, which outlives the router
};

http::Router pellar_admin_routes(PellarRouteState state);

// The written forms of the host list, the domains and an availability answer.
std::string host_list_json(const pellar_link::HostList& hosts);
std::string domains_json(const pellar_link::DomainList& domains);
std::string availability_json(const pellar_link::Availability& availability);

}  // namespace brellix::admin
