// The server's protocol language as a long-lived part of the server holds
// it: read through the settings control, so that a saved language reaches
// the next text rendered. Its users: the command runtime, the brokering
// context and the unregistered-login notices.
// Reading takes the control's session-settings lock alone; safe on any
// thread.
#pragma once

#include <memory>
#include <utility>

#include "settings/settings_enums.h"

namespace brellix::settings {

class OpenNapSettingsControl;

// The language of the session settings the control holds now; the language
// it was built with once the control is gone, or when it follows none
// (tests, tools). Copies follow the same control.
class LiveProtocolLocale {
 public:
  LiveProtocolLocale() = default;
  LiveProtocolLocale(ProtocolLocale fixed) : fixed_(fixed) {}  // NOLINT: implicit, where a fixed language stood
  LiveProtocolLocale(std::weak_ptr<const OpenNapSettingsControl> control, ProtocolLocale initial)
      : fixed_(initial), control_(std::move(control)) {}

  operator ProtocolLocale() const;  // NOLINT: implicit, read wherever a language is

 private:
  ProtocolLocale fixed_ = ProtocolLocale::JaJp;
  std::weak_ptr<const OpenNapSettingsControl> control_;
};

}  // namespace brellix::settings
