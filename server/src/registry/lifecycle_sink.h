// The session lifecycle sink: the bounded queue through which the registry
// tells the server-link synchronisation that terminals came, went or had a
// privileged change of data port or link speed. A producer first reserves
// one event slot without waiting (none: the queue is full or closed) and
// then sends exactly one event through it, or drops it unused.
// Shared handle; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "registry/link_user_record.h"
#include "registry/peer_address.h"
#include "registry/registry_error.h"
#include "registry/secret_bytes.h"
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

// A privileged change of a terminal's data port or link speed, applied by
// the reader with the registry's own write and answered on `reply`.
struct DataPortChangeEvent {
  std::optional<SessionKey> actor;
  SessionKey target;
  std::uint16_t port = 0;
  SharedSecret comment;
  std::shared_ptr<runtime::OneshotSender<std::expected<DataPortChange, SessionRegistryError>>> reply;
};

struct LinkSpeedChangeEvent {
  std::optional<SessionKey> actor;
  SessionKey target;
  std::uint8_t speed = 0;
  std::shared_ptr<runtime::OneshotSender<std::expected<SpeedChangeOutcome, SessionRegistryError>>> reply;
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
