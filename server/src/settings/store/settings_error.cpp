#include "settings/store/settings_error.h"

namespace brellix::settings {

std::string_view describe(OpenNapSettingsErrorKind kind) {
  switch (kind) {
    case OpenNapSettingsErrorKind::Persistence: return "persistent storage failed";
    case OpenNapSettingsErrorKind::InvalidSettings: return "invalid OpenNap settings";
    case OpenNapSettingsErrorKind::InvalidStoredSettings: return "invalid stored OpenNap settings";
    case OpenNapSettingsErrorKind::SettingsNotInitialized: return "OpenNap settings are not initialized";
    case OpenNapSettingsErrorKind::RevisionConflict: return "OpenNap settings revision conflict";
    case OpenNapSettingsErrorKind::RevisionOverflow: return "OpenNap settings revision overflow";
    case OpenNapSettingsErrorKind::InvalidUpdater: return "invalid settings updater";
  }
  return "invalid OpenNap settings";
}

}  // namespace brellix::settings
