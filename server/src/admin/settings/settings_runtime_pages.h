// The settings pages that edit groups of runtime settings under the settings
// revision: login, listener, ban, private message, offline messages, search,
// minimum share, transfer-request limit, share limits, extended report and
// the client blocklist. Each reads its request document, then the If-Match
// revision, and is saved through the settings frame; a value that the next
// settings load would refuse or replace is refused with the page's 400 code
// ("invalid_<page>_settings"). The listener page then moves the running
// listeners to the published endpoints.
// Routes run on the connection's task; loading and saving on the blocking
// pool. The listener reconcile is serialised by its own one-permit lock.
#pragma once

#include <memory>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "admin/settings/settings_frame.h"

namespace brellix::listener {
class ListenerRegistry;
}

namespace brellix::admin {

extern const documents::DocumentSpec kLoginSettingsDocument;
extern const documents::DocumentSpec kListenerSettingsDocument;
extern const documents::DocumentSpec kBanSettingsDocument;
extern const documents::DocumentSpec kPrivateMessageSettingsDocument;
extern const documents::DocumentSpec kMsgServSettingsDocument;
extern const documents::DocumentSpec kSearchSettingsDocument;
extern const documents::DocumentSpec kMinimumShareSettingsDocument;
extern const documents::DocumentSpec kTransferRequestSettingsDocument;
extern const documents::DocumentSpec kShareLimitSettingsDocument;
extern const documents::DocumentSpec kExtendedReportSettingsDocument;
extern const documents::DocumentSpec kClientBlocklistSettingsDocument;

// The running listeners a listener save reconciles; none leaves them as
// they are (the settings are saved either way).
struct RuntimePageParts {
  std::shared_ptr<listener::ListenerRegistry> listeners;
};

// Adds the pages' GET and PUT routes to `router`.
void add_runtime_settings_pages(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                                RuntimePageParts parts);

}  // namespace brellix::admin
