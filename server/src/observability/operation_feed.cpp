#include "observability/operation_feed.h"

#include <charconv>

namespace brellix::observability {

namespace {

std::optional<std::uint64_t> parse_position_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<OperationLogPosition> parse_operation_log_position(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto epoch = parse_position_part(text.substr(0, colon));
  auto sequence = parse_position_part(text.substr(colon + 1));
  if (!epoch || !sequence) return std::nullopt;
  return OperationLogPosition{*epoch, *sequence};
}

OperationFeed::OperationFeed(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

void OperationFeed::publish(OperationFeedItem item) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->items.push_back(std::move(item));
  if (state_->items.size() > state_->capacity) {
    state_->items.pop_front();
    ++state_->first_index;
  }
  state_->wakers.wake_all();
}

void OperationFeed::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->wakers.wake_all();
}

OperationFeed::Subscriber OperationFeed::subscribe() {
  std::lock_guard lock(state_->mutex);
  return Subscriber(state_, state_->first_index + state_->items.size());
}

std::optional<OperationFeedNext> OperationFeed::Subscriber::try_take() {
  std::lock_guard lock(state_->mutex);
  if (cursor_ < state_->first_index) {
    const std::uint64_t missed = state_->first_index - cursor_;
    cursor_ = state_->first_index;
    return OperationFeedNext(OperationFeedLagged{missed});
  }
  const std::uint64_t end = state_->first_index + state_->items.size();
  if (cursor_ < end) {
    return OperationFeedNext(state_->items[static_cast<std::size_t>(cursor_++ - state_->first_index)]);
  }
  if (state_->closed) return OperationFeedNext(OperationFeedClosed{});
  return std::nullopt;
}

void OperationFeed::Subscriber::Source::arm(const runtime::Waker& waker) {
  if (id_) return;
  std::lock_guard lock(subscriber_->state_->mutex);
  id_ = subscriber_->state_->wakers.add(waker);
}

void OperationFeed::Subscriber::Source::disarm() {
  if (!id_) return;
  std::lock_guard lock(subscriber_->state_->mutex);
  subscriber_->state_->wakers.remove(*id_);
  id_.reset();
}

}  // namespace brellix::observability
