// The server name family: the host name the login greeting carries and the
// display name, tied to the dynamic-DNS link when the link has a primary
// host (the name must then be one of the link's hosts, and choosing another
// one of them makes it the primary once the settings are saved).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http/router.h"
#include "admin/settings/settings_frame.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::pellar_link {
class PellarLink;
}

namespace brellix::admin {

inline constexpr std::string_view kServerNamePath = "/api/v1/admin/settings/server-name";

extern const documents::DocumentSpec kServerNameDocument;

// The link's hosts in stored order and its primary host.
struct PellarPrimaryView {
  std::vector<std::string> hosts;
  std::string primary;
};

// The trimmed server name, and the trimmed display name with each space made
// "_", each under the settings text rule; InvalidSettings otherwise.
settings::SettingsResult<settings::OpenNapSettings> apply_server_name_settings(settings::OpenNapSettings settings,
                                                                               std::string_view server_name,
                                                                               std::string_view display_name);

// GET and PUT of the family. `link`: null while no dynamic-DNS link runs
// (every name is then free). The family reads and changes the link's stored
// state on the blocking pool.
void add_server_name_family(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                            std::shared_ptr<pellar_link::PellarLink> link);

}  // namespace brellix::admin
