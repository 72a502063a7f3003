// What the channels feature offers the other features: the channel services
// of the executor, the channel lines and notices, the joins made on the
// server's initiative, the force-enter bookkeeping and membership gate, and
// the delivery of channel speech.
#pragma once

#include "features/channels/channel_entry.h"
#include "features/channels/channel_lines.h"
#include "features/channels/channel_services.h"
#include "features/channels/channel_text.h"
#include "features/channels/force_enter.h"
