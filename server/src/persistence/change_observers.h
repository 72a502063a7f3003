// Who hears of committed changes in a main database: the stores call these
// with the user name as their caller gave it, after the commit and outside
// any lock of theirs (the server links send the change on). One set per
// database file, shared by every handle of it.
// Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

class ChangeObservers {
 public:
  using Observer = std::function<void(std::string_view name)>;
  void observe_points(Observer observer);
  void observe_consent(Observer observer);
  void points_changed(std::string_view name) const;
  void consent_changed(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Observer> points_;
  std::shared_ptr<const Observer> consent_;
};

// The observers of the handle's database file.
std::shared_ptr<ChangeObservers> change_observers(const MainDatabase& database);

}  // namespace brellix::persistence
