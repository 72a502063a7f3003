// Who hears of committed changes in a main database: the stores call these
// with the user name as their caller gave it, after the commit and outside
// any lock of theirs (the server links send the change on). One set per
// database file, shared by every handle of it.
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence {

// A registered account that changed: by user name, or by its 16-byte id;
// `recovery_email` when its recovery e-mail address is what changed and the
// links are to hear the new one.
struct AccountChange {
  std::variant<std::vector<std::uint8_t>, std::string> account;
  bool recovery_email = false;
};

class ChangeObservers {
 public:
  using Observer = std::function<void(std::string_view name)>;
  using AccountObserver = std::function<void(const AccountChange& change)>;
  void observe_points(Observer observer);
  void observe_consent(Observer observer);
  void observe_accounts(AccountObserver observer);
  void points_changed(std::string_view name) const;
  void consent_changed(std::string_view name) const;
  void account_changed(const AccountChange& change) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Observer> points_;
  std::shared_ptr<const Observer> consent_;
  std::shared_ptr<const AccountObserver> accounts_;
};

// The observers of the handle's database file.
std::shared_ptr<ChangeObservers> change_observers(const MainDatabase& database);

// The account stores' shorthand: the account by id.
void account_changed(const MainDatabase& database, std::span<const std::uint8_t> id, bool recovery_email = false);

}  // namespace brellix::persistence
