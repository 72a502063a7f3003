// The host reboot in its Linux form: the command that restarts this machine
// at once, where the Windows build runs "shutdown /r /t 0 /f". Started only
// by process entry's reboot job (entry/restart.h), which an Elite's reboot
// command starts with the administrator password while `remoteAdminOk` is
// on. No state; safe on any thread.
#pragma once

#include <string>
#include <vector>

namespace brellix::platform {

inline std::vector<std::string> host_reboot_command() { return {"systemctl", "reboot"}; }

}  // namespace brellix::platform
