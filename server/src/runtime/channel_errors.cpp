#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/watch.h"

namespace brellix::runtime {

std::string_view describe(QueueError error) {
  switch (error) {
    case QueueError::Full: return "queue is full";
    case QueueError::Empty: return "queue is empty";
    case QueueError::Closed: return "queue is closed";
  }
  return "queue failed";
}

std::string_view describe(OneshotError error) {
  switch (error) {
    case OneshotError::NotReady: return "one-shot value is not ready";
    case OneshotError::SenderDropped: return "one-shot sender dropped without a value";
    case OneshotError::ReceiverGone: return "one-shot receiver is gone";
    case OneshotError::AlreadyReceived: return "one-shot value was already received";
  }
  return "one-shot failed";
}

std::string_view describe(WatchError error) {
  switch (error) {
    case WatchError::SenderGone: return "watch sender is gone";
  }
  return "watch failed";
}

}  // namespace brellix::runtime
