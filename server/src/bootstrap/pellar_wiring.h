// Where the dynamic-DNS link meets the rest of the running server: the
// listener view it judges IPv6 by, the tray's halt notice, and the administration certificate:
// what the administration service lends it and the two route families.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "admin/access/access.h"
#include "admin/http/router.h"
#include "admin_https/lifecycle.h"
#include "features/administration/admin_certificates.h"
#include "pellar_link/link.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_control.h"

namespace brellix::bootstrap {

// The stored listener settings as the link reads them (blocking: one
// database read); none when they cannot be loaded.
pellar_link::ListenerViewSource pellar_listener_view_source(persistence::MainDatabase database);

// The link's halt word for the tray; none without a link or a halt.
std::optional<std::string> pellar_halt_word(const std::shared_ptr<pellar_link::PellarLink>& link);

// The administration's side of the certificate lifecycle: the exposure of
// the access cell, its HTTPS host names, and the remote-refusal line written
// whenever a change of HTTPS usability makes remote peers refused.
admin_https::AdminAccessLink admin_https_access_link(admin::AdminAccessCells cells,
                                                     std::shared_ptr<admin::AdminRemoteRefusalReport> refusals,
                                                     std::shared_ptr<features::AdminCertificateStore> store);

// The dynamic-DNS routes and the administration HTTPS routes.
// kept alive by: the server owns the pool and the control beyond the router
admin::http::Router dynamic_dns_routes(std::shared_ptr<pellar_link::PellarLink> link,
                                       std::shared_ptr<admin_https::AdminHttps> https,
                                       std::shared_ptr<settings::OpenNapSettingsControl> control,
                                       persistence::MainDatabase database, runtime::BlockingPool& pool);

}  // namespace brellix::bootstrap
