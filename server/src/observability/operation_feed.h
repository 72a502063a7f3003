// The live operation-event feed: every recorded event is published once,
// with its position, category and JSON text, to every subscriber. The feed
// keeps the newest `capacity` items; a subscriber that falls further behind
// is told how many it lost and continues with the oldest item still kept.
// The feed closes when the operation log shuts down.
// Thread-safety: publish and subscribe from any thread; one subscriber
// belongs to one reader. Lock: the state's `mutex`, wakers woken under it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "observability/operation_event.h"
#include "runtime/waker.h"

namespace brellix::observability {

// The place of an event in the operation log: the store epoch of the run and
// the event's sequence number.
struct OperationLogPosition {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  auto operator<=>(const OperationLogPosition&) const = default;
};

// Reads "epoch:sequence": split at the first colon, each part non-empty,
// one leading "+" allowed, then decimal digits within 64 bits. Anything else
// (a minus, a second colon, spaces, overflow) is none.
std::optional<OperationLogPosition> parse_operation_log_position(std::string_view text);

struct OperationFeedItem {
  OperationLogPosition position;
  OperationCategory category = OperationCategory::System;
  std::shared_ptr<const std::string> json;
};

struct OperationFeedLagged {
  std::uint64_t missed = 0;
};
struct OperationFeedClosed {};

using OperationFeedNext = std::variant<OperationFeedItem, OperationFeedLagged, OperationFeedClosed>;

class OperationFeed {
  struct State;

 public:
  class Subscriber;

  explicit OperationFeed(std::size_t capacity);

  void publish(OperationFeedItem item);
  void close();

  // A subscriber that sees the items published from now on.
  Subscriber subscribe();

  class Subscriber {
   public:
    explicit Subscriber(std::shared_ptr<State> state, std::uint64_t cursor)
        : state_(std::move(state)), cursor_(cursor) {}

    // The next item, the lag notice, Closed, or nothing yet.
    std::optional<OperationFeedNext> try_take();

    // A select source over this subscriber (runtime::wait_for in a task,
    // runtime::blocking_wait_for on a thread); the subscriber must outlive it.
    class Source {
     public:
      explicit Source(Subscriber& subscriber) : subscriber_(&subscriber) {}
      Source(Source&& other) noexcept
          : subscriber_(other.subscriber_), id_(std::exchange(other.id_, std::nullopt)) {}
      ~Source() { disarm(); }
      std::optional<OperationFeedNext> try_take() { return subscriber_->try_take(); }
      void arm(const runtime::Waker& waker);
      void disarm();

     private:
      Subscriber* subscriber_;
      std::optional<runtime::WakerList::Id> id_;
    };
    Source source() { return Source(*this); }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t cursor_ = 0;
  };

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::deque<OperationFeedItem> items;
    std::uint64_t first_index = 0;  // index of items.front()
    bool closed = false;
    runtime::WakerList wakers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace brellix::observability
