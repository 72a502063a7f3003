// The gates of transfer brokering as serve runs them: the channel-membership,
// consent and points gates over the command runtime's stores, the
// request-rate limiter that follows the live transfer-request settings, and
// the record of accepted transfers (the statistics' counter and the
// operation log). The private-message handler's queue requests count on the
// same limiter as download requests.
// Built once at start-up; the parts are shared handles, each locking for
// itself.
#pragma once

#include <memory>
#include <optional>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/messaging/private_message_services.h"
#include "features/transfer/p2p_transfer.h"
#include "features/transfer/request_rate.h"
#include "runtime/clock.h"

namespace brellix::observability {
struct ActivityCounters;
}
namespace brellix::runtime {
class BlockingPool;
}
namespace brellix::settings {
class OpenNapSettingsControl;
}

namespace brellix::bootstrap {

struct TransferGateInputs {
  features::CommandRuntime runtime;
  // Absent: the membership gate lets everyone through.
  std::optional<channels::ChannelContext> channels;
  // Absent: neither consent nor points are looked up.
  runtime::BlockingPool* pool = nullptr;
  // Where the limiter reads its settings at each check; absent: the limiter
  // keeps the limits it was made with (off).
  std::shared_ptr<settings::OpenNapSettingsControl> settings_control;
  // Outlives the service.
  const runtime::Clock* clock = nullptr;
  // Its accepted-transfer total is the brokers' counter; absent: uncounted.
  std::shared_ptr<observability::ActivityCounters> activity;
};

struct TransferGateWiring {
  std::shared_ptr<const features::TransferGates> gates;
  // Shared by download and queue requests; the guild transfer handler asks
  // it too. Null without a clock.
  std::shared_ptr<features::TransferRequestLimiter> limiter;
  features::QueueRequestLimiter queue_limiter;
};

TransferGateWiring wire_transfer_gates(TransferGateInputs inputs);

}  // namespace brellix::bootstrap
