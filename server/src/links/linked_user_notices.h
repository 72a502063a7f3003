// What the rest of the server is told as users of linked servers arrive,
// change, leave and move between channels; the guild passes it on to its
// peers. Link synchronisation calls it after each change is made, with none
// of its own locks held; an implementation never waits.
// Threads: any; shared by every link task.
#pragma once

#include <cstdint>
#include <string_view>

#include "registry/remote_users.h"

namespace brellix::links {

class LinkedUserNotices {
 public:
  virtual ~LinkedUserNotices() = default;

  // A user the table did not hold, or held for another link, arrived.
  virtual void user_arrived(const registry::RemoteUserRecord& user) = 0;
  // The owning link announced a known user again.
  virtual void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) = 0;
  // Told after the user was removed; the name may be held again by then
  // (another link's user), which the reader checks.
  virtual void user_gone(std::string_view nick) = 0;
  virtual void membership_changed(bool joined, std::string_view nick, std::string_view channel) = 0;
};

// Removes every user of the link session from the table and tells `notices`
// (when given) of each one it held; a name another link holds again by
// then must be left alone by the notice's reader.
void forget_link_users(registry::RemoteUserTable& table, std::uint64_t generation, LinkedUserNotices* notices);

}  // namespace brellix::links
