// The revisioned settings families of the administration API: small groups
// of runtime settings (level names, announcement, consent, local2global,
// leech history, MOTD, login notice), each read and replaced whole under
// the settings revision through the settings frame, and the documents their
// PUTs read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "admin/settings/settings_frame.h"
#include "admin/settings/settings_server_name.h"

namespace brellix::admin {

inline constexpr std::string_view kOpenNapTlsCertificatePath = "/api/v1/admin/settings/zozi-diz-tls/certificate";

extern const documents::DocumentSpec kLevelNamesDocument;
extern const documents::DocumentSpec kAnnouncementDocument;
extern const documents::DocumentSpec kConsentDocument;
extern const documents::DocumentSpec kLocal2GlobalDocument;
extern const documents::DocumentSpec kLeechHistoryDocument;
extern const documents::DocumentSpec kOpenNapTlsDocument;
extern const documents::DocumentSpec kMotdDocument;
extern const documents::DocumentSpec kLoginNoticeDocument;

// The largest wire size among the MOTD's lines that clients are sent (lines
// not beginning with ";"); each line cut at LF, a CR before the LF dropped,
// measured as the larger of its UTF-8 and CP932 lengths. None when no line
// is sent.
std::optional<std::uint64_t> measure_motd_payload_bytes(std::string_view motd);

// The families' GET and PUT routes, and the GET of the client listener's
// certificate view. `link`: the dynamic-DNS link the server
// name is tied to; null while none runs.
http::Router settings_families_routes(std::shared_ptr<const SettingsFrameState> state,
                                      std::shared_ptr<pellar_link::PellarLink> link = nullptr);

}  // namespace brellix::admin
