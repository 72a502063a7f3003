#include "features/command/offline_write_window.h"

#include <iterator>

#include "persistence/accounts/ban_masks.h"

namespace brellix::features {

OfflineWriteWindow::OfflineWriteWindow(std::size_t sender_limit) : sender_limit_(sender_limit == 0 ? 1 : sender_limit) {}

bool OfflineWriteWindow::admit(std::string_view sender, runtime::SteadyTime now) {
  std::string key = persistence::lowercase_whole_text(sender);
  std::lock_guard lock(mutex_);
  while (!order_.empty() && now - order_.front().start >= kOfflineWriteWindow) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  auto found = index_.find(key);
  if (found != index_.end()) {
    Entry& entry = *found->second;
    // Instants taken on other threads may arrive slightly out of order, so
    // an entry behind the front can have outlived its minute.
    if (now - entry.start >= kOfflineWriteWindow) {
      entry.start = now;
      entry.writes = 0;
      order_.splice(order_.end(), order_, found->second);
    }
    if (entry.writes >= kOfflineWritesPerMinute) return false;
    ++entry.writes;
    return true;
  }
  if (order_.size() >= sender_limit_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{key, now, 1});
  index_.emplace(std::move(key), std::prev(order_.end()));
  return true;
}

}  // namespace brellix::features
