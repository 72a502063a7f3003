// The server's start-at-sign-in registration as the stores and the
// administration service reach it: the desktop's autostart entry of the
// running program (platform/desktop.h). Blocking; safe on any thread.
#pragma once

#include "settings/store/legacy_config_vars.h"

namespace brellix::bootstrap {

// Over the user's autostart entry; each call fails with a text when the
// user has no configuration folder (neither $XDG_CONFIG_HOME nor $HOME).
settings::AutostartAccess desktop_autostart_access();

}  // namespace brellix::bootstrap
