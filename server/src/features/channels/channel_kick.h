// The channel kick (829, also a ChanServ or OperServ verb run nested): a
// channel operator removes every terminal of another user from a channel,
// every member is told why, and the caller relays the message to the linked
// servers when the kick took effect.
// One command task. The registry's admission lock is held around each
// terminal's part and around a remote user's removal, never across an
// await; the channel registry locks inside its own calls.
#pragma once

#include <optional>
#include <string>

#include "channels/channel_operations.h"
#include "channels/grouped_delivery.h"
#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

struct KickRequest {
  registry::SessionKey actor;
  registry::UserLevel actor_level = 0;
  std::string actor_nick;
  bool actor_cloaked = false;
  std::string channel;
  std::string target;
  std::string reason;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // A service verb's nested command: replies go out as that service's
  // private messages, or not at all without a service.
  bool nested = false;
  std::optional<features::ServerTextSource> reply_source;
};

struct KickOutcome {
  registry::EncodedFrames replies;
  channels::PendingMembershipBatch deliveries;
  // The kick took effect: relay the kick (829) to every linked server.
  bool relay = false;
};

struct KickServices {
  channels::ChannelListContext channels;
  runtime::BlockingPool* pool = nullptr;
};

// Nothing when it ended early on an internal failure (nothing was sent).
runtime::Awaitable<std::optional<KickOutcome>> kick_channel_member(features::CommandRuntime runtime,
                                                                   KickServices services, KickRequest request);

}  // namespace brellix::features
