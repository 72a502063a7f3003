// The console settings page: the name and connection speed the operator
// console bears towards users, and the password text linked servers
// receive for it (written only, never answered). A saved change is brought
// to the live console at once: renamed and given its speed under the
// console session cell, then registered again with the channels so that it
// can join them under its new name; a new link password goes to the
// session registry.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "admin/settings/settings_frame.h"
#include "console_channel_view/console_session_cell.h"
#include "registry/session_registry.h"

namespace brellix::admin {

inline constexpr std::string_view kConsoleSettingsPath = "/api/v1/admin/settings/console";
inline constexpr std::uint8_t kFastestConsoleSpeed = 10;

extern const documents::DocumentSpec kConsoleSettingsDocument;

struct ConsolePageParts {
  std::shared_ptr<console_channel_view::ConsoleSessionCell> cell;  // null: no console runs
  std::shared_ptr<registry::SessionRegistry> registry;
  // Registers the (renamed) console with the channel registry.
  std::function<void()> activate;
};

http::Router console_settings_routes(std::shared_ptr<const SettingsFrameState> state, ConsolePageParts parts);

// Brings the live console to the published name and speed, under the
// cell's lock so that an older change cannot undo a newer one; a step that
// fails writes "BRELLIX_CONSOLE_DEGRADED error_id=console-rename-not-registered"
// or "...console-speed-not-registered" and leaves the settings as saved.
void follow_console_settings(settings::OpenNapSettingsControl& control, const ConsolePageParts& parts);

}  // namespace brellix::admin
