// The link cluster's part in the guild: a cluster joins a guild only while
// every one of its servers runs this product, through a single guild
// connection. The cluster lists are evaluated from the link topology, told
// to the peers (9008) when they change, and enforced: every session closes
// while a server of the cluster cannot join, and of two sessions that reach
// one cluster the later in peer-table order closes.
// The cluster lock is released before the peer-table lock is taken.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/command/client_text.h"
#include "guild/guild_service.h"
#include "runtime/wakeup.h"

namespace brellix::links {
struct LinkRuntime;
}

namespace brellix::guild {

inline constexpr std::string_view kProductPrefix = "Brellix Server";

// One server of the link topology: its name and the software text it
// reported.
using TopologyServer = features::LinkedServerRecord;

// The link topology as the guild reads it: every server of the link
// directory, each direct link followed by the servers behind it, with the
// software text it announced. Nothing once the link runtime has gone (the
// stored lists then stay as they are).
runtime::Awaitable<std::optional<std::vector<TopologyServer>>> link_topology_snapshot(
    std::weak_ptr<links::LinkRuntime> links);

// Stores the lists and acts on a change: eligible again wakes every
// connector, a new member list goes to the peers, ineligible closes every
// session with 14.
void apply_cluster_evaluation(GuildService& service, std::vector<std::string> members,
                              std::vector<std::string> ineligible);

// Closes (13) the sessions that reach the local cluster or, of two that
// reach one cluster, the later one.
void check_same_cluster(GuildService& service);

// One evaluation: the snapshot, evaluated and applied; nothing once the
// link runtime has gone.
runtime::Awaitable<void> recompute_guild_cluster(std::shared_ptr<GuildService> service,
                                                 std::weak_ptr<links::LinkRuntime> links);

// One evaluation from the link topology, then one after each topology
// change until the service stops.
runtime::Awaitable<void> run_cluster_recompute(std::weak_ptr<GuildService> service,
                                               std::weak_ptr<links::LinkRuntime> links,
                                               runtime::Wakeup changed, runtime::WatchReceiver<bool> stop);

// The guild's start task. It starts the link relay first (when the command
// side has links). With a link topology (a server that runs links)
// the cluster is evaluated once before the stored peers load, so no
// connector dials while the cluster cannot join, and then again after each
// topology change until the service stops; without one the cluster stays
// empty and counts as able to join (no runtime given, or one already gone).
runtime::Awaitable<void> start_guild_service(std::weak_ptr<GuildService> service,
                                             std::weak_ptr<links::LinkRuntime> links, runtime::Wakeup changed);

}  // namespace brellix::guild
