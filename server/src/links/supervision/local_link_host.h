// The link host of the running server: what link sessions change in local
// state when their peers report users, channels, bans, figures and servers.
// Remote users go into the registry's remote-user table under the link
// session generation that announced them; a name that is online here on
// both sides of a new link is taken out on both (the local session closes,
// the newcomer is not stored); a name a third server already announced is
// evicted and the newcomer not stored.
// The local members of a channel see each remote user who joins it (406)
// and each one who leaves it (407): by a part, a kill or quit, a
// replacement, or the loss of the user's server or link. The notices are
// built before the user goes and pushed once the tables are changed.
// The directory operations keep, per direct link, its own entry and the
// servers behind it; every change names the link's generation and is
// refused for a stale one.
// Threads: shared by every link session. It keeps no state of its own
// beyond the tables it is given; the registry, the remote-user table and the
// database take their own locks (registry admission first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channels/channel_operations.h"
#include "channels/channel_registry.h"
#include "channels/channel_store.h"
#include "links/link_host.h"
#include "links/link_notices.h"
#include "links/linked_user_notices.h"
#include "links/store/linked_servers.h"
#include "persistence/accounts/link_sync.h"
#include "persistence/main_database.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"

namespace brellix::features {
struct CommandRuntime;
}

namespace brellix::links {

struct LocalLinkHostInputs {
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<registry::RemoteUserTable> remote_users;
  std::optional<persistence::MainDatabase> database;  // none: no ban lookups, no accounts
  std::shared_ptr<LinkSettingsPublisher> link_settings;
  std::uint64_t max_sessions = 0;
  std::uint64_t max_payload = 2048;
  std::int32_t own_route = 0;
  // Wall-clock seconds for ban expiry; empty: the system clock.
  std::function<std::int64_t()> unix_now;
  // Told of each arrival, change, departure and channel move once it is
  // made; none: nobody is.
  std::shared_ptr<LinkedUserNotices> user_notices = nullptr;
  // The live channels whose local members see users of linked servers join
  // and leave (406, 407); none: nobody is shown.
  std::optional<channels::ChannelContext> channels = std::nullopt;
  // The language, settings and recent-address list of local terminals that
  // a linked server's kill closes; none: they are told in English and no
  // address is remembered.
  std::shared_ptr<const features::CommandRuntime> command_runtime = nullptr;
  // Where the voice lists a new link's burst grants in registered channels
  // are stored, and the lock every writer of registered channels takes;
  // none: they stay live only.
  std::optional<channels::RegisteredChannelStore> channel_store = std::nullopt;
  std::shared_ptr<channels::OrderingLock> channel_store_lock = nullptr;
};

// `hashing`: how a peer's account rows are hashed (the calling thread alone
// when no pool is given). The host keeps its own hashes between a peer's
// attempts; `hashing.kept` is not used.
std::shared_ptr<LinkHost> make_local_link_host(LocalLinkHostInputs inputs,
                                               persistence::LinkedUserHashing hashing = {});

// How many threads hash a linking peer's account rows at once: as many as
// the login password gate gives the logins' password checks (half the
// processors, at most four), so neither starves the other.
std::size_t account_hashing_width(std::size_t processors);

// A topology change for every other link: wrapped once, pushed at the
// commit to the synchronised sessions, and held by the sessions still
// synchronising until they are active (their peer must not miss a server
// that came or went during its initial synchronisation), keyed by each
// item's route id. Nothing when an item does not fit a link, or is not a
// topology message while a session synchronises.
std::optional<PendingTopologyTargets> prepare_pending_topology(const LinkTable& table,
                                                               const std::vector<std::string>& excluded,
                                                               const std::vector<TopologyItem>& items);
// Merges the pending targets into their sessions; false, changing nothing,
// when a target's session went, was replaced or left its synchronisation
// since the change was prepared: the change is then abandoned.
bool commit_pending_topology(PendingTopologyTargets& targets, LinkTable& table);

// The remote-user record a link user record becomes, owned by `generation`.
registry::RemoteUserRecord remote_record_of(const LinkUserRecord& user, std::uint64_t generation);

// A link session's users go (nothing without `remote_users`): through the
// runtime's host, which tells whoever follows linked users, else straight
// from the table.
void forget_users_of_link(const LinkRuntime& runtime, const std::shared_ptr<registry::RemoteUserTable>& remote_users,
                          std::uint64_t generation);

}  // namespace brellix::links
