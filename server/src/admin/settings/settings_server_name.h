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

namespace brellix::admin {

inline constexpr std::string_view kServerNamePath = "/api/v1/admin/settings/server-name";

extern const documents::DocumentSpec kServerNameDocument;

// The link's hosts in stored order and its primary host.
struct PellarPrimaryView {
  std::vector<std::string> hosts;
  std::string primary;
};

// What the server name family needs of the dynamic-DNS link. Both calls
// block (they read and write the link's stored state): run them on the
// blocking pool. Errors are the link error's debug form ("NotLinked",
// "Storage(...)"), written into the event line of a failed primary update.
class ServerNameLink {
 public:
  virtual ~ServerNameLink() = default;
  // None: not linked, or linked without a primary host.
  virtual std::expected<std::optional<PellarPrimaryView>, std::string> read_pellar_primary_view() = 0;
  virtual std::expected<void, std::string> set_pellar_primary_host(std::string_view fqdn) = 0;
};

// The trimmed server name, and the trimmed display name with each space made
// "_", each under the settings text rule; InvalidSettings otherwise.
settings::SettingsResult<settings::OpenNapSettings> apply_server_name_settings(settings::OpenNapSettings settings,
                                                                               std::string_view server_name,
                                                                               std::string_view display_name);

// GET and PUT of the family. `link`: null while no dynamic-DNS link runs
// (every name is then free).
void add_server_name_family(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                            std::shared_ptr<ServerNameLink> link);

}  // namespace brellix::admin
