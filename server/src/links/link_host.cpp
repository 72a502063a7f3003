#include "links/link_host.h"

#include <algorithm>
#include <limits>

#include "links/codec/link_fields.h"

namespace brellix::links {

LinkSyncLimits compute_link_sync_limits(std::uint64_t max_sessions, std::uint64_t max_payload) {
  LinkSyncLimits limits;
  std::uint64_t sessions = std::clamp<std::uint64_t>(max_sessions, 1, 65535);
  limits.messages = 4096 + 4 * sessions;
  std::uint64_t per_message = max_payload > std::numeric_limits<std::uint64_t>::max() - 4
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : max_payload + 4;
  limits.bytes = per_message > std::numeric_limits<std::uint64_t>::max() / limits.messages
                     ? std::numeric_limits<std::uint64_t>::max()
                     : limits.messages * per_message;
  return limits;
}

std::optional<LinkPointBalance> point_balance_from_user_record(const LinkUserRecord& record) {
  if (!record.point_balance) return std::nullopt;
  return LinkPointBalance{record.nick, record.credential, *record.point_balance, record.level};
}

std::optional<PendingTopologyTargets> topology_deliveries(const LinkTable& table,
                                                          const std::vector<std::string>& excluded,
                                                          const std::vector<TopologyItem>& items) {
  std::vector<LinkBatchItem> batch;
  batch.reserve(items.size());
  for (const auto& item : items) batch.push_back(LinkBatchItem{item.sender_route, item.frame});
  auto prepared = encode_link_batch(table, batch, {excluded.begin(), excluded.end()});
  if (!prepared) return std::nullopt;
  PendingTopologyTargets targets;
  for (const auto& message : prepared->messages) {
    for (const auto& target : prepared->targets) {
      targets.deliveries.push_back(LinkDelivery{target.queue, target.generation, message});
    }
  }
  return targets;
}

void record_sync_events(TopologyOutbox& outbox, const PendingTopologyTargets& committed) {
  if (committed.synchronizing.empty()) return;
  for (const auto& item : committed.items) {
    // An announcement keeps its entry beside the 8011 made from it; the
    // frame was made from the same entry, so the encoding cannot fail here.
    if (item.frame.message_type == 8011) {
      (void)broadcast_topology_entry(outbox, committed.synchronizing, item.sender_route, item.entry);
    } else {
      (void)broadcast_topology_removal(outbox, committed.synchronizing, item.sender_route, item.route_id, item.frame);
    }
  }
}

void record_lost_servers(LinkTable& table, const std::vector<RemovedServer>& removed, const DepartureReason& reason) {
  for (auto server = removed.rbegin(); server != removed.rend(); ++server) {
    DepartureReason own = reason;
    if (server->parent_hostname) {
      bool announce = reason.announce;
      switch (reason.kind) {
        case DepartureKind::QuietClose:
        case DepartureKind::Displaced: announce = false; break;
        case DepartureKind::Behind: break;
        default: announce = true; break;
      }
      own = DepartureReason{DepartureKind::Behind, {}, *server->parent_hostname, announce};
    }
    if (auto tag = lost_server_tag(own)) table.lost_servers.insert_or_assign(lower_ascii_text(server->hostname), *tag);
    if (table.notices) notify_server_removed(*table.notices, server->hostname, own);
  }
}

}  // namespace brellix::links
