#include "settings/store/observability_links.h"

namespace brellix::settings {

void link_channel_log_writer(OpenNapSettingsControl& control,
                             std::shared_ptr<observability::ChannelLogWriter> writer) {
  auto link = control.channel_log_link.lock_ignoring_poison();
  if (!writer) {
    *link = nullptr;
    return;
  }
  *link = [writer = std::move(writer)](bool enabled) { writer->set_enabled(enabled); };
}

}  // namespace brellix::settings
