// The listener view: the listen addresses and the IPv6 port that the stored
// listener settings give, for the dynamic-DNS link's judgement of the
// server's IPv6 state. Each call loads the settings snapshot.
// Blocking (one database read): call it on the blocking pool. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "persistence/main_database.h"
#include "settings/store/ip_address.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::admin {

struct ListenerView {
  std::vector<settings::IpAddress> addresses;  // each once, in order of first appearance
  std::optional<std::uint16_t> ipv6_port;      // of the first IPv6 endpoint
  bool operator==(const ListenerView&) const = default;
};

// The view of one snapshot's endpoints and IPv6 switch, wildcard twins
// included.
ListenerView listener_view_of(const settings::OpenNapSettings& settings);

// The view of the stored settings; none when the snapshot cannot be loaded.
std::optional<ListenerView> current_listener_view(const persistence::MainDatabase& database);

}  // namespace brellix::admin
