// Relay jobs to the linked servers: each operation composes one job (two
// texts, a message type, a relay flag) and awaits the link side's job
// sender, which encodes it as a link message and sends it to every linked
// server. `send_batch_to_links` is the last step of link transport: it
// queues prepared frames to the chosen link sessions' outbound queues.
// Any task; the sender is called without a lock held, and a batch push
// never waits (the link queues are unbounded).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "effects/privileged_command.h"
#include "protocol/shared_bytes.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/select.h"

namespace brellix::handlers {

// Relay flag 1: not sent (the job counts as done at once); other values send.
inline constexpr std::uint8_t kRelayFlagNotSent = 1;
// Relay flag of a message the server makes itself.
inline constexpr std::uint8_t kRelayFlagServer = 2;

struct RelayJob {
  std::string first;
  std::string second;
  std::uint16_t message_type = 0;
  std::uint8_t relay_flag = 0;
  friend bool operator==(const RelayJob&, const RelayJob&) = default;
};

using RelayOutcome = std::expected<void, effects::LinkBroadcastError>;

// The link side's job sender, installed by the link runtime.
class LinkJobSender {
 public:
  virtual ~LinkJobSender() = default;
  virtual runtime::Awaitable<RelayOutcome> broadcast_link_job(RelayJob job) = 0;
};

// 8028 with an empty first text and "<first> <second>" as the second.
// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> relay_text_pair(LinkJobSender& links, std::string first, std::string second);

// The payload decoded (strict UTF-8 for raw text, else strict CP932);
// EncodingUnavailable without a job when it does not decode.
// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> relay_privileged_command(LinkJobSender& links, std::uint16_t message_type,
                                                          std::string actor, protocol::SharedBytes payload,
                                                          bool raw_text, std::uint8_t relay_flag);

// 8014 with the text first and an empty second.
// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> relay_ban_text(LinkJobSender& links, std::string text);

// 625 when `speed`, else 613.
// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> relay_user_port_or_speed(LinkJobSender& links, std::string first,
                                                          std::string second, bool speed, std::uint8_t relay_flag);

// A queued frame, or a request: a frame whose sender waits for the writer's
// answer on `reply` (written, not now, gone, failed; the writer's codes).
enum class LinkOutboundKind : std::uint8_t { Frame = 0, Request = 1 };

// One message of a link session's outbound queue. A request's reply sender
// is shared so that the item stays copyable; the writer answers once.
struct LinkOutboundMessage {
  protocol::SharedBytes frame;
  std::uint16_t message_type = 0;
  std::uint64_t generation = 0;
  runtime::SteadyTime queued_at{};
  LinkOutboundKind kind = LinkOutboundKind::Frame;
  std::shared_ptr<runtime::OneshotSender<std::uint8_t>> reply{};  // Request only
};

struct LinkBatchFrame {
  protocol::SharedBytes frame;
  std::uint16_t message_type = 0;
};

struct LinkBatchTarget {
  std::uint64_t generation = 0;
  runtime::UnboundedSender<LinkOutboundMessage> queue;
};

struct LinkBatch {
  std::vector<LinkBatchFrame> frames;
  std::vector<LinkBatchTarget> targets;
};

// Every frame, in order, to every target, in order; a target whose session
// has closed its queue is skipped without a report. Each target's sending
// handle is released after its last frame.
void send_batch_to_links(LinkBatch batch, runtime::Clock& clock);

}  // namespace brellix::handlers
