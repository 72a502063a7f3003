// Where the dynamic-DNS link meets the rest of the running server: the
// listener view it judges IPv6 by, the server-name family's tie to its
// primary host, and the tray's halt notice.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "admin/settings_server_name.h"
#include "pellar_link/link.h"
#include "persistence/main_database.h"

namespace brellix::bootstrap {

// The stored listener settings as the link reads them (blocking: one
// database read); none when they cannot be loaded.
pellar_link::ListenerViewSource pellar_listener_view_source(persistence::MainDatabase database);

// The server-name family's view of the link; null without a link.
std::shared_ptr<admin::ServerNameLink> pellar_server_name_link(std::shared_ptr<pellar_link::PellarLink> link);

// The link's halt word for the tray; none without a link or a halt.
std::optional<std::string> pellar_halt_word(const std::shared_ptr<pellar_link::PellarLink>& link);

}  // namespace brellix::bootstrap
