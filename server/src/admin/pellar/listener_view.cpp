#include "admin/pellar/listener_view.h"

#include "listener/sockets.h"
#include "settings/store/snapshot_load.h"

namespace brellix::admin {

ListenerView listener_view_of(const settings::OpenNapSettings& settings) {
  ListenerView view;
  const auto effective = listener::expand_ipv6_wildcard_endpoints(settings.endpoints, settings.listen_ipv6);
  view.addresses = listener::listener_addresses(settings.endpoints, settings.listen_ipv6);
  for (const auto& endpoint : effective) {
    if (endpoint.address.family == settings::IpFamily::V6) {
      view.ipv6_port = endpoint.port;
      break;
    }
  }
  return view;
}

std::optional<ListenerView> current_listener_view(const persistence::MainDatabase& database) {
  auto loaded = settings::load_settings_snapshot(database);
  if (!loaded) return std::nullopt;
  return listener_view_of(loaded->settings);
}

}  // namespace brellix::admin
