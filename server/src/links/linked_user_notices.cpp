#include "links/linked_user_notices.h"

namespace brellix::links {

void forget_link_users(registry::RemoteUserTable& table, std::uint64_t generation, LinkedUserNotices* notices) {
  // Listed first, told after: a name another link took meanwhile is still
  // held, and the notice's reader leaves a held name alone.
  std::vector<registry::RemoteUserRecord> users;
  if (notices) {
    if (auto listed = table.list_remote_users_of_generation(generation)) users = std::move(*listed);
  }
  table.forget_link_generation(generation);
  for (const auto& user : users) notices->user_gone(user.nick);
}

}  // namespace brellix::links
