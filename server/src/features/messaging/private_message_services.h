// The private-message handler's services over this run's state: the
// membership gate and the private-message copies of the command effects,
// the friend list of the account store, and the transfer-request limiter
// (installed by its owner) with the flood handling.
// Shared by every command task; each part keeps its own lock.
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

class RuntimePrivateMessageServices final : public PrivateMessageServices {
 public:
  RuntimePrivateMessageServices(features::CommandRuntime runtime, PrivateMessageServiceParts parts)
      : runtime_(std::move(runtime)), parts_(std::move(parts)) {}

  std::optional<bool> membership_gate_blocks(const registry::SessionKey& sender, registry::UserLevel level) override;
  runtime::Awaitable<bool> is_friend_account(std::string_view name) override;
  runtime::Awaitable<std::optional<registry::EncodedFrames>> limit_queue_request(std::string_view sender, bool exempt,
                                                                                 bool counted, protocol::Encoding encoding) override;
  void send_im_copies(const registry::SessionKey& sender, const registry::SessionBrief& summary,
                      std::string_view stored_target, std::string_view typed_target, std::string_view text) override;

 private:
  features::CommandRuntime runtime_;
  PrivateMessageServiceParts parts_;
};

}  // namespace brellix::features
