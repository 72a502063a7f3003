#include "guild/guild_cluster.h"

#include <algorithm>
#include <set>
#include <utility>

#include "guild/wire/wire_fields.h"
#include "links/link_runtime.h"
#include "observability/event_line.h"
#include "runtime/select.h"

namespace brellix::guild {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

void apply_cluster_evaluation(GuildService& service, std::vector<std::string> members,
                              std::vector<std::string> ineligible) {
  features::GuildClusterState old;
  {
    auto cluster = service.cluster().write();
    if (!cluster) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=cluster-lock");
      return;
    }
    if ((*cluster)->members == members && (*cluster)->ineligible == ineligible) return;
    old = std::exchange(**cluster, features::GuildClusterState{members, ineligible});
  }
  if (ineligible.empty()) {
    if (!old.ineligible.empty()) {
      observability::write_event_line("BRELLIX_GUILD_CLUSTER_ELIGIBLE");
      if (auto table = service.peer_table().lock()) {
        for (auto& [key, entry] : **table) {
          entry.failure_count = 0;
          entry.last_error.reset();
          entry.attempted = false;
          entry.wake.notify();
        }
      }
    }
    if (members != old.members) {
      service.send_to_peers(service.collect_peer_senders(255),
                            wire::ClusterMembers{service.read_local_guild_identity().server_name, members});
    }
    check_same_cluster(service);
    return;
  }
  const std::string names = joined(ineligible);
  if (ineligible != old.ineligible) {
    observability::write_event_line("BRELLIX_GUILD_CLUSTER_INELIGIBLE servers={}", names);
  }
  if (auto table = service.peer_table().lock()) {
    for (auto& [key, entry] : **table) {
      if (entry.session && entry.session->close) {
        entry.session->close->send(features::GuildCloseCommand{
            wire::close_code(wire::GuildCloseReason::ClusterIneligible), "cluster-ineligible servers=" + names});
      }
    }
  }
}

void check_same_cluster(GuildService& service) {
  std::set<std::string> local;
  {
    auto cluster = service.cluster().read();
    if (!cluster) return;
    local.insert((*cluster)->members.begin(), (*cluster)->members.end());
  }
  auto table = service.peer_table().lock();
  if (!table) return;
  struct Live {
    features::GuildPeerEntry* entry;
    std::set<std::string> reported;
    std::optional<std::string> detail;
  };
  std::vector<Live> live;
  for (auto& [key, entry] : **table) {
    if (!entry.session) continue;
    std::set<std::string> reported;
    if (entry.remote_cluster) reported.insert(entry.remote_cluster->begin(), entry.remote_cluster->end());
    live.push_back(Live{&entry, std::move(reported), std::nullopt});
  }
  const auto shares = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& name) { return b.contains(name); });
  };
  for (auto& peer : live) {
    if (shares(peer.reported, local)) peer.detail = "same-cluster local peer=" + peer.entry->server_name;
  }
  for (std::size_t a = 0; a < live.size(); ++a) {
    for (std::size_t b = a + 1; b < live.size(); ++b) {
      if (live[a].detail || live[b].detail) continue;
      if (shares(live[a].reported, live[b].reported)) {
        live[b].detail = "same-cluster peers=" + live[a].entry->server_name + "," + live[b].entry->server_name;
      }
    }
  }
  for (auto& peer : live) {
    if (!peer.detail) continue;
    observability::write_event_line("BRELLIX_GUILD_SAME_CLUSTER peer={} detail={}",
                                    observability::client_text(peer.entry->server_name),
                                    observability::client_text(*peer.detail));
    if (peer.entry->session->close) {
      peer.entry->session->close->send(
          features::GuildCloseCommand{wire::close_code(wire::GuildCloseReason::SameLinkCluster), *peer.detail});
    }
  }
}

runtime::Awaitable<std::optional<std::vector<TopologyServer>>> link_topology_snapshot(
    std::weak_ptr<links::LinkRuntime> links) {
  auto runtime = links.lock();
  if (!runtime) co_return std::nullopt;
  std::vector<TopologyServer> servers;
  auto directory = co_await runtime->directory->lock();
  for (const auto& [name, link] : directory->links) {
    servers.push_back(TopologyServer{link.entry.hostname, link.entry.first_text});
    for (const auto& entry : link.behind) servers.push_back(TopologyServer{entry.hostname, entry.first_text});
  }
  co_return servers;
}

runtime::Awaitable<void> recompute_guild_cluster(std::shared_ptr<GuildService> service,
                                                 std::weak_ptr<links::LinkRuntime> links) {
  auto reading = link_topology_snapshot(std::move(links));
  auto snapshot = co_await std::move(reading);
  if (!snapshot) co_return;
  auto census = features::census_cluster_servers(*snapshot, kProductPrefix);
  apply_cluster_evaluation(*service, std::move(census.valid_names), std::move(census.other_software));
}

runtime::Awaitable<void> run_cluster_recompute(std::weak_ptr<GuildService> service,
                                               std::weak_ptr<links::LinkRuntime> links,
                                               runtime::Wakeup changed, runtime::WatchReceiver<bool> stop) {
  bool going = true;
  while (going) {
    if (stop.borrow()) break;
    {
      auto strong = service.lock();
      if (!strong) break;
      auto pass = recompute_guild_cluster(std::move(strong), links);
      co_await std::move(pass);
    }
    auto on_stop = [](auto) { return std::optional<bool>(false); };
    auto on_change = [](std::monostate) { return std::optional<bool>(true); };
    auto wait = runtime::select(runtime::branch(stop.changed_source(), on_stop),
                                runtime::branch(changed.source(), on_change));
    going = co_await std::move(wait);
  }
}

runtime::Awaitable<void> start_guild_service(std::weak_ptr<GuildService> service,
                                             std::weak_ptr<links::LinkRuntime> links, runtime::Wakeup changed) {
  const bool with_links = !links.expired();
  std::optional<runtime::WatchReceiver<bool>> stop;
  {
    auto strong = service.lock();
    if (!strong) co_return;
    stop.emplace(strong->stop_signal());
    // Before anything waits: the peers' users reach the links from the
    // first session on.
    (void)strong->start_link_relay();
    if (with_links) {
      auto first = recompute_guild_cluster(strong, links);
      co_await std::move(first);
    }
    auto starting = strong->start();
    co_await std::move(starting);
  }
  // The cluster task goes on in this task (a task of the service's set
  // cannot add another to it while that set is being started), holding the
  // service only weakly between passes.
  if (!with_links) co_return;
  auto following = run_cluster_recompute(std::move(service), std::move(links), std::move(changed), std::move(*stop));
  co_await std::move(following);
}

}  // namespace brellix::guild
