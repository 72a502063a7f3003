// What a private message needs beyond the registry, over this run's state:
// the membership gate and the private-message copies of the command effects,
// the friend list of the account store, and the transfer-request limiter
// (installed by its owner) with the flood handling.
// One per run, built by bootstrap and shared by every command task; each
// call is short and each part keeps its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/messaging/private_message_copies.h"
#include "features/messaging/private_messages.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The limiter's answer for a queue request: 0 allowed, 1 block, 2 leech,
// 3 ban (with its minutes).
struct QueueRequestVerdict {
  std::uint8_t verdict = 0;
  std::uint32_t ban_minutes = 0;
};
using QueueRequestLimiter = std::function<QueueRequestVerdict(std::string_view nick, bool exempt, bool count)>;

struct PrivateMessageServiceParts {
  // Absent: the membership gate has no channels to look at and lets
  // everyone through.
  std::optional<channels::ChannelContext> channels;
  // Absent: every queue request is let through.
  QueueRequestLimiter queue_limiter;
};

class PrivateMessageServices {
 public:
  PrivateMessageServices(features::CommandRuntime runtime, PrivateMessageServiceParts parts)
      : runtime_(std::move(runtime)), parts_(std::move(parts)) {}

  // The membership gate of searches and downloads: true when it blocks the
  // sender, nothing when the registry could not be read.
  std::optional<bool> membership_gate_blocks(const registry::SessionKey& sender, registry::UserLevel level);
  // Whether the name's account is on the server friend list.
  runtime::Awaitable<bool> is_friend_account(std::string_view name);
  // The queue-request limiter with its flood handling: nothing lets the
  // request through; otherwise the reply that ends the command (possibly
  // no frame at all).
  runtime::Awaitable<std::optional<registry::EncodedFrames>> limit_queue_request(std::string_view sender, bool exempt,
                                                                                 bool counted, protocol::Encoding encoding);
  // Copies for the sender's other terminals (205, or 9320 where announced).
  void send_im_copies(const registry::SessionKey& sender, const registry::SessionBrief& summary,
                      std::string_view stored_target, std::string_view typed_target, std::string_view text);

 private:
  features::CommandRuntime runtime_;
  PrivateMessageServiceParts parts_;
};

}  // namespace brellix::features
