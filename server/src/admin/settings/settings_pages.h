// The small settings pages of the administration API that edit runtime
// settings under the settings revision: the start-up browser and UPnP
// switches, the protocol language pack and the update check. Each reads its
// document, then the If-Match revision, and is saved through the settings
// frame; a refused value answers 400.
#pragma once

#include <memory>
#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "admin/settings/settings_frame.h"
#include "admin/settings/settings_runtime_pages.h"
#include "admin/settings/settings_side_pages.h"

namespace brellix::admin {

inline constexpr std::string_view kProtocolLanguageTemplatePath = "/api/v1/admin/settings/protocol-language/template";

extern const documents::DocumentSpec kStartupBrowserSettingsDocument;
extern const documents::DocumentSpec kUpnpSettingsDocument;
extern const documents::DocumentSpec kProtocolLanguageDocument;
extern const documents::DocumentSpec kUpdateCheckSettingsDocument;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_', or empty (the
// built-in texts).
bool is_protocol_language_name(std::string_view name);

// A language pack of every built-in protocol text under the interface's
// template header, as a download.
http::Response protocol_language_template_response();

// The pages' GET and PUT routes (with the runtime and side settings pages),
// and the template's GET.
http::Router settings_family_routes(std::shared_ptr<const SettingsFrameState> state, RuntimePageParts parts = {},
                                    SidePageParts side_parts = {});

}  // namespace brellix::admin
