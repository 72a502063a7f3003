#include "bootstrap/pellar_wiring.h"

#include <algorithm>
#include <chrono>

#include "admin/access/admin_https_routes.h"
#include "admin/pellar/routes.h"
#include "settings/store/admin_access.h"
#include "support/time_text.h"

#include "admin/pellar/listener_view.h"
#include "pellar_link/hosts.h"

namespace brellix::bootstrap {

pellar_link::ListenerViewSource pellar_listener_view_source(persistence::MainDatabase database) {
  return [database]() -> std::optional<pellar_link::ListenerIpv6View> {
    auto view = admin::current_listener_view(database);
    if (!view) return std::nullopt;
    return pellar_link::ListenerIpv6View{std::move(view->addresses), view->ipv6_port.has_value(),
                                         view->ipv6_port.value_or(0)};
  };
}

std::optional<std::string> pellar_halt_word(const std::shared_ptr<pellar_link::PellarLink>& link) {
  if (!link) return std::nullopt;
  return pellar_link::link_halt_word(*link);
}

admin_https::AdminAccessLink admin_https_access_link(admin::AdminAccessCells cells,
                                                     std::shared_ptr<admin::AdminRemoteRefusalReport> refusals,
                                                     std::shared_ptr<features::AdminCertificateStore> store) {
  admin_https::AdminAccessLink link;
  link.exposure = [access = cells.access] {
    return std::string(settings::admin_exposure_text(access->read().exposure));
  };
  link.replace_https_host_names = [hosts = cells.hosts](std::vector<std::string> names) {
    hosts->replace(std::move(names));
  };
  link.https_usability_changed = [access = cells.access, refusals, store] {
    const auto now = std::max<std::int64_t>(0, support::unix_seconds(std::chrono::system_clock::now()));
    refusals->observe(access->read().exposure,
                      features::https_availability(*store, now) == features::HttpsAvailability::Usable);
  };
  return link;
}

admin::http::Router dynamic_dns_routes(std::shared_ptr<pellar_link::PellarLink> link,
                                       std::shared_ptr<admin_https::AdminHttps> https,
                                       std::shared_ptr<settings::OpenNapSettingsControl> control,
                                       persistence::MainDatabase database, runtime::BlockingPool& pool) {
  admin::http::Router routes = admin::pellar_admin_routes(
      admin::PellarRouteState{std::move(link), admin::ServerNameTie{std::move(control), std::move(database)}, &pool});
  routes.merge(admin::admin_https_routes(admin::AdminHttpsRouteState{std::move(https), &pool}));
  return routes;
}

}  // namespace brellix::bootstrap
