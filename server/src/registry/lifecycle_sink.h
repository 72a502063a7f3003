// The session lifecycle sink: the bounded queue through which the registry
// tells the server-link synchronisation that terminals came, went or had a
// privileged change of data port or link speed. A producer first reserves
// one event slot without waiting (none: the queue is full or closed) and
// then sends exactly one event through it, or drops it unused.
// Shared handle; safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "registry/peer_address.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"

namespace brellix::registry {

// A terminal came online (online true, first-terminal flag) or went
// (online false, last-of-user flag, the channels it had been in).
struct SessionPresenceEvent {
  SessionKey key;
  LoginRecord login;
  PeerAddress peer_address;
  bool online = false;
  bool first_or_last = false;
  std::vector<std::string> channels;
};

// The outcome the link side answers for a privileged change it applied.
enum class PrivilegedChangeReply : std::uint8_t { Applied, NotFound, Failed };

struct DataPortChangeEvent {
  std::string target_name_key;
  std::uint16_t data_port = 0;
  std::shared_ptr<runtime::OneshotSender<PrivilegedChangeReply>> reply;
};

struct LinkSpeedChangeEvent {
  std::string target_name_key;
  std::uint8_t link_speed = 0;
  std::shared_ptr<runtime::OneshotSender<PrivilegedChangeReply>> reply;
};

using LifecycleEvent = std::variant<SessionPresenceEvent, DataPortChangeEvent, LinkSpeedChangeEvent>;

using LifecyclePermit = runtime::SlotPermit<LifecycleEvent>;

class SessionLifecycleSink {
 public:
  explicit SessionLifecycleSink(runtime::BoundedSender<LifecycleEvent> queue) : queue_(std::move(queue)) {}

  // One event slot, or nothing when the queue is full or closed.
  std::optional<LifecyclePermit> try_reserve() {
    auto permit = queue_.try_reserve();
    if (!permit) return std::nullopt;
    return std::move(*permit);
  }

 private:
  runtime::BoundedSender<LifecycleEvent> queue_;
};

// The sink and the receiving end the link synchronisation reads.
inline std::pair<std::shared_ptr<SessionLifecycleSink>, runtime::QueueReceiver<LifecycleEvent>>
make_session_lifecycle_queue(std::size_t capacity) {
  auto [sender, receiver] = runtime::make_bounded_queue<LifecycleEvent>(capacity);
  return {std::make_shared<SessionLifecycleSink>(std::move(sender)), std::move(receiver)};
}

}  // namespace brellix::registry
