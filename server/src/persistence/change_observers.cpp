#include "persistence/change_observers.h"

#include <map>

namespace brellix::persistence {

void ChangeObservers::observe_points(Observer observer) {
  std::lock_guard lock(mutex_);
  points_ = std::make_shared<const Observer>(std::move(observer));
}

void ChangeObservers::observe_consent(Observer observer) {
  std::lock_guard lock(mutex_);
  consent_ = std::make_shared<const Observer>(std::move(observer));
}

void ChangeObservers::observe_accounts(AccountObserver observer) {
  std::lock_guard lock(mutex_);
  accounts_ = std::make_shared<const AccountObserver>(std::move(observer));
}

void ChangeObservers::account_changed(const AccountChange& change) const {
  std::shared_ptr<const AccountObserver> observer;
  {
    std::lock_guard lock(mutex_);
    observer = accounts_;
  }
  if (observer && *observer) (*observer)(change);
}

void ChangeObservers::points_changed(std::string_view name) const {
  std::shared_ptr<const Observer> observer;
  {
    std::lock_guard lock(mutex_);
    observer = points_;
  }
  if (observer && *observer) (*observer)(name);
}

void ChangeObservers::consent_changed(std::string_view name) const {
  std::shared_ptr<const Observer> observer;
  {
    std::lock_guard lock(mutex_);
    observer = consent_;
  }
  if (observer && *observer) (*observer)(name);
}

std::shared_ptr<ChangeObservers> change_observers(const MainDatabase& database) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<ChangeObservers>> by_file;
  std::lock_guard lock(mutex);
  auto& observers = by_file[normalize_database_path(database.path).lexically_normal()];
  if (!observers) observers = std::make_shared<ChangeObservers>();
  return observers;
}

void account_changed(const MainDatabase& database, std::span<const std::uint8_t> id, bool recovery_email) {
  change_observers(database)->account_changed(
      AccountChange{std::vector<std::uint8_t>(id.begin(), id.end()), recovery_email});
}

}  // namespace brellix::persistence
