// Connects running observability writers to the settings control's links,
// so that a saved change reaches them at publication. The runtime bootstrap
// calls these once the writer has started.
// Thread-safety: safe from any thread; the links run on the saving thread.
#pragma once

#include <memory>

#include "observability/channel_log.h"
#include "settings/store/settings_control.h"

namespace brellix::settings {

// The channel-log switch follows `channelLogEnabled`.
void link_channel_log_writer(OpenNapSettingsControl& control,
                             std::shared_ptr<observability::ChannelLogWriter> writer);

}  // namespace brellix::settings
