#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "channels/channel_links.h"
#include "channels/registered_channel.h"
#include "links/supervision/link_burst.h"
#include "links/supervision/local_link_host_parts.h"
#include "observability/event_line.h"
#include "persistence/accounts/link_sync.h"
#include "registry/collision_batch.h"
#include "registry/link_users.h"
#include "registry/remote_projection.h"

namespace brellix::links::local_host {
namespace {

struct MergedAccounts final : PreparedAccountRows {
  explicit MergedAccounts(persistence::PreparedLinkedUsers prepared) : users(std::move(prepared)) {}
  persistence::PreparedLinkedUsers users;
};

persistence::LinkedUserRecord linked_user_of(RegisteredAccountRecord& row) {
  persistence::LinkedUserRecord record;
  if (row.point_balance) record.point_balance = *row.point_balance;
  record.level = row.level;
  record.username = row.nick;
  record.password = std::string(row.credential.view());
  row.credential.wipe();
  record.created_by = row.created_by;
  record.last_set_by = row.last_set_by;
  record.downloads = static_cast<std::int64_t>(std::min<std::uint64_t>(row.downloads, INT64_MAX));
  record.uploads = static_cast<std::int64_t>(std::min<std::uint64_t>(row.uploads, INT64_MAX));
  record.last_ipv4 = row.last_ipv4;
  record.last_seen = static_cast<std::int64_t>(std::min<std::uint64_t>(row.last_seen, INT64_MAX));
  record.state_bits = static_cast<std::int64_t>(std::min<std::uint64_t>(row.state_bits, INT64_MAX));
  record.created = static_cast<std::int64_t>(std::min<std::uint64_t>(row.created, INT64_MAX));
  record.password_encoded = true;
  record.extended = row.has_creation_data;
  return record;
}

}  // namespace

std::expected<std::shared_ptr<const PreparedAccountRows>, std::string> LocalLinkHost::prepare_account_rows(
    std::vector<RegisteredAccountRecord> rows, runtime::SteadyTime deadline, const runtime::Clock* clock) {
  if (!inputs_.database) return std::shared_ptr<const PreparedAccountRows>();
  std::vector<persistence::LinkedUserRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(linked_user_of(row));
  auto prepared =
      persistence::prepare_linked_users(*inputs_.database, std::move(records), deadline, clock, hashing_);
  if (!prepared) return std::unexpected(std::string("inbound-sync-accounts"));
  return std::shared_ptr<const PreparedAccountRows>(std::make_shared<const MergedAccounts>(std::move(*prepared)));
}

std::expected<CollisionPreview, std::string> LocalLinkHost::preview_user_collisions(
    const std::vector<LinkUserRecord>& users) {
  CollisionPreview preview;
  std::vector<std::string> names;
  names.reserve(users.size());
  for (const auto& user : users) names.push_back(lower(user.nick));
  auto presence = registry::name_presence_with_version(*inputs_.registry, names);
  if (!presence) return std::unexpected(std::string("local-session-lookup"));
  preview.session_revision = presence->version;
  // A remote holder collides only when it lives on another server: the
  // same user reached through another link moves to this one instead.
  std::vector<std::pair<std::string, std::uint32_t>> homes;
  homes.reserve(users.size());
  for (const auto& user : users) homes.emplace_back(user.nick, static_cast<std::uint32_t>(user.route_id));
  auto held = inputs_.remote_users->check_remote_route_conflicts(homes);
  if (!held) return std::unexpected(std::string("inbound-sync-projection"));
  preview.remote_revision = held->first;
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (i < presence->codes.size() && presence->codes[i] != 0) {
      preview.entries.push_back(CollisionEntry{users[i].nick, 0});
    } else if (held->second[i]) {
      preview.entries.push_back(CollisionEntry{users[i].nick, 1});
    }
  }
  return preview;
}

std::expected<void, std::string> LocalLinkHost::confirm_collision_preview(const CollisionPreview& preview) {
  auto session = registry::registry_version(*inputs_.registry);
  if (!session) return std::unexpected(std::string("local-session-lookup"));
  if (*session != preview.session_revision) return std::unexpected(std::string("collision-preview-stale"));
  auto remote = inputs_.remote_users->remote_table_revision();
  if (!remote) return std::unexpected(std::string("inbound-sync-projection"));
  if (*remote != preview.remote_revision) return std::unexpected(std::string("collision-preview-stale"));
  return {};
}

SyncApplyOutcome LocalLinkHost::apply_previewed_sync_batch(const CollisionPreview& preview, std::uint64_t generation,
                                                           SyncBatch batch, runtime::SteadyTime deadline) {
  // Every change of which server owns a user is serialised by the
  // registry's user-ownership lock, held to the end of the commits.
  std::optional<registry::AdmissionLockHandle::element_type::Guard> ownership;
  if (auto lock = inputs_.registry->admission_lock()) {
    auto guard = lock->lock();
    if (!guard) return SyncFailed{"user-ownership-lock"};
    ownership.emplace(std::move(*guard));
  }
  // The preview must still hold: a name that came online since, or any
  // other change of either table, is a stale preview, and the caller tries
  // again with a fresh one.
  auto fresh = preview_user_collisions(batch.users);
  if (!fresh) return SyncFailed{fresh.error()};
  if (*fresh != preview) return SyncStale{std::move(batch)};
  // A voice grant naming an impossible channel fails the batch before
  // anything is staged.
  auto voice_keys = voice_grant_channel_keys(batch.voices);
  if (!voice_keys) return SyncFailed{voice_keys.error()};

  // Both sides of a local collision disappear: the local terminals and
  // the incoming user.
  const std::vector<std::string> local_names = local_collision_names(preview);
  const std::set<std::string> local_keys(local_names.begin(), local_names.end());
  std::vector<registry::RemoteUserRecord> entries;
  for (const auto& user : batch.users) {
    if (local_keys.contains(lower(user.nick))) continue;
    entries.push_back(remote_record_of(user, generation));
  }
  // The peer's own entry, as its activation recorded it: the batch
  // restates every server of the link, the peer among them.
  std::optional<registry::LinkOwnerView> peer_owner;
  if (auto owner = inputs_.remote_users->lookup_link_owner(static_cast<std::uint32_t>(batch.peer_route)); owner && *owner)
    peer_owner = **owner;
  std::optional<registry::CollisionBatch> cleanup;
  CollisionEntries removed;
  if (!local_names.empty()) {
    std::optional<std::filesystem::path> path;
    if (inputs_.database) path = inputs_.database->path;
    auto prepared = registry::prepare_collision_batch(*inputs_.registry, local_names, path);
    // A terminal still closing or a publication under way passes: the
    // link tries again with a fresh preview.
    if (!prepared) return SyncStale{std::move(batch)};
    for (const auto& name : registry::collect_batch_online_names(*prepared, local_names))
      removed.push_back(CollisionEntry{name.nick, 0});
    cleanup.emplace(std::move(*prepared));
  }

  auto projection = registry::RemoteProjection::prepare(*inputs_.remote_users, generation, std::move(entries));
  if (!projection) return SyncFailed{"inbound-sync-projection-prepare"};
  const auto owned = projection->list_link_user_names();
  if (!projection->apply_user_channel_lists(user_channel_lists(batch, owned))) {
    return SyncFailed{"inbound-channel-membership"};
  }
  auto changes = projection->collect_link_membership_changes();
  if (!changes) return SyncFailed{"inbound-channel-membership"};

  std::optional<channels::PreparedChannelState> channel_changes;
  if (inputs_.channels) {
    auto prepared = prepare_channel_changes(generation, batch, *projection, owned);
    if (!prepared) return SyncFailed{"inbound-channel-definition-prepare"};
    channel_changes.emplace(std::move(*prepared));
  }
  projection->apply_server_list(link_servers_of(batch, peer_owner, generation));
  if (!displaced_as_previewed(preview, *projection)) return SyncFailed{"collision-preview-invariant"};
  if (!store_peer_rows(batch, cleanup ? &*cleanup : nullptr, deadline)) return SyncFailed{"inbound-sync-persistence"};

  for (const auto& displaced : projection->displaced_entries()) removed.push_back(CollisionEntry{displaced.record.nick, 1});
  auto diff = projection->diff_link_users();
  std::vector<registry::RemoteUserRecord> gone;
  for (const auto& displaced : projection->displaced_entries()) gone.push_back(displaced.record);
  std::move(*projection).commit();
  if (cleanup) registry::release_collision_batch(std::move(*cleanup));
  if (channel_changes) channels::commit_prepared_channels(std::move(*channel_changes));
  if (!voice_keys->empty() && !store_voice_lists(*voice_keys))
    observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED initial-channel-voice-persistence");

  std::vector<std::pair<std::string, std::string>> joined;
  auto presence = membership_notices(*changes, joined);
  ownership.reset();
  deliver_presence_notices(std::move(presence));
  if (const auto& notices = inputs_.user_notices) {
    for (const auto& record : gone) notices->user_gone(record.nick);
    for (const auto& record : diff.departures) notices->user_gone(record.nick);
    for (const auto& record : diff.arrivals) notices->user_arrived(record);
    for (const auto& [member, channel] : joined) notices->membership_changed(true, member, channel);
  }
  return SyncApplied{preview.entries, std::move(removed)};
}

std::vector<std::string> LocalLinkHost::local_collision_names(const CollisionPreview& preview) {
  std::set<std::string> keys;
  std::vector<std::string> names;
  for (const auto& entry : preview.entries) {
    if (entry.flag != 0) continue;
    if (keys.insert(lower(entry.name)).second) names.push_back(lower(entry.name));
  }
  return names;
}

std::vector<std::pair<std::string, std::vector<std::string>>> LocalLinkHost::user_channel_lists(
    const SyncBatch& batch, const std::vector<std::string>& owned) {
  std::map<std::string, std::string, std::less<>> spelled;
  for (const auto& definition : batch.channels) spelled.insert_or_assign(lower(definition.name), definition.name);
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  std::map<std::string, std::size_t, std::less<>> list_of;
  std::set<std::string> owned_keys;
  for (const auto& name : owned) owned_keys.insert(lower(name));
  for (const auto& [channel, members] : batch.channel_members) {
    const auto definition = spelled.find(channel);
    const std::string& name = definition == spelled.end() ? channel : definition->second;
    for (const auto& member : members) {
      const std::string key = lower(member);
      if (!owned_keys.contains(key)) continue;
      auto [at, added] = list_of.try_emplace(key, lists.size());
      if (added) lists.emplace_back(member, std::vector<std::string>{});
      lists[at->second].second.push_back(name);
    }
  }
  return lists;
}

std::optional<channels::PreparedChannelState> LocalLinkHost::prepare_channel_changes(
    std::uint64_t generation, const SyncBatch& batch, const registry::RemoteProjection& projection,
    const std::vector<std::string>& owned) {
  std::vector<channels::RemoteChannelMembership> memberships;
  memberships.reserve(owned.size());
  for (const auto& name : owned) memberships.push_back({name, projection.staged_channels(name)});
  std::vector<channels::DisplacedChannelMembership> left_links;
  for (const auto& displaced : projection.displaced_records())
    left_links.push_back({displaced.record.link_generation, displaced.channels});
  std::vector<channels::LinkChannelGrant> operators;
  std::vector<channels::LinkChannelGrant> voices;
  for (const auto& [channel, nick] : batch.operators) operators.push_back({channel, nick});
  for (const auto& [channel, nick] : batch.voices) voices.push_back({channel, nick});
  auto prepared = channels::prepare_linked_channel_membership(*inputs_.channels, generation,
                                                              channel_definitions_of(batch.channels), memberships,
                                                              operators, voices, left_links);
  if (!prepared) return std::nullopt;
  return std::move(*prepared);
}

std::vector<std::pair<std::uint32_t, registry::LinkOwner>> LocalLinkHost::link_servers_of(
    const SyncBatch& batch, const std::optional<registry::LinkOwnerView>& peer_owner, std::uint64_t generation) {
  std::vector<std::pair<std::uint32_t, registry::LinkOwner>> servers;
  if (peer_owner || !batch.peer_alias.empty()) {
    registry::LinkOwner owner;
    owner.server_name = peer_owner ? peer_owner->server_name : batch.peer_announced_name;
    owner.alias = !batch.peer_alias.empty() ? batch.peer_alias : peer_owner->alias;
    owner.owner_flag = !batch.peer_alias.empty() ? batch.peer_alias_flag : peer_owner->owner_flag;
    servers.emplace_back(static_cast<std::uint32_t>(batch.peer_route), std::move(owner));
  }
  for (const auto& entry : batch.topology)
    servers.emplace_back(static_cast<std::uint32_t>(entry.route_id),
                         registry::LinkOwner{entry.hostname, entry.alias.empty() ? entry.hostname : entry.alias,
                                             generation, entry.alias_flag});
  return servers;
}

bool LocalLinkHost::displaced_as_previewed(const CollisionPreview& preview,
                                           const registry::RemoteProjection& projection) {
  std::vector<std::string> expected;
  for (const auto& entry : preview.entries)
    if (entry.flag == 1) expected.push_back(lower(entry.name));
  std::vector<std::string> displaced;
  for (const auto& name : projection.displaced_names()) displaced.push_back(lower(name));
  return expected == displaced;
}

bool LocalLinkHost::store_peer_rows(const SyncBatch& batch, const registry::CollisionBatch* cleanup,
                                    runtime::SteadyTime deadline) {
  const auto* accounts = dynamic_cast<const MergedAccounts*>(batch.registered.get());
  std::vector<persistence::LinkedTransferCounts> counts;
  if (cleanup) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (const auto& totals : cleanup->account_totals()) {
      counts.push_back({totals.account_id, static_cast<std::int64_t>(std::min(totals.downloads, kMax)),
                        static_cast<std::int64_t>(std::min(totals.uploads, kMax))});
    }
  }
  if (!inputs_.database || (!batch.bans && !accounts && counts.empty())) return true;
  std::optional<std::vector<persistence::LinkedBanRecord>> bans;
  if (batch.bans) {
    bans.emplace();
    for (const auto& ban : *batch.bans) bans->push_back(linked_ban_of(ban));
  }
  auto merged = persistence::merge_linked_user_sync(*inputs_.database, bans, accounts ? &accounts->users : nullptr,
                                                    deadline, nullptr, counts);
  if (!merged) return false;
  if (accounts) kept_hashes_.forget(accounts->users);
  return true;
}

std::vector<channels::MemberDelivery> LocalLinkHost::membership_notices(
    const registry::LinkMembershipChanges& changes, std::vector<std::pair<std::string, std::string>>& joined) {
  std::vector<channels::MemberDelivery> presence;
  for (const auto& part : changes.parts)
    for (const auto& channel : part.channels) add_presence_notices(presence, part.record, channel, false);
  for (const auto& join : changes.joins) {
    for (const auto& channel : join.channels) {
      add_presence_notices(presence, join.record, channel, true);
      if (inputs_.user_notices) joined.emplace_back(join.record.nick, channel);
    }
  }
  return presence;
}

bool LocalLinkHost::store_voice_lists(const std::set<std::string>& keys) {
  if (!inputs_.channel_store) return true;
  auto lists = channels::collect_channel_voice_lists(*inputs_.channels, keys);
  if (!lists) return false;
  if (lists->empty()) return true;
  std::optional<channels::OrderingLock::Guard> writing;
  if (inputs_.channel_store_lock) {
    auto guard = inputs_.channel_store_lock->lock();
    if (!guard) return false;
    writing.emplace(std::move(*guard));
  }
  auto snapshot = channels::load_registered_channel_snapshot(*inputs_.channel_store);
  if (!snapshot) return false;
  std::vector<channels::ChannelVoicesUpdate> updates;
  for (auto& [name, voices] : *lists) updates.push_back({std::move(name), std::move(voices)});
  return channels::set_registered_channel_voices_batch(*inputs_.channel_store,
                                                       static_cast<std::uint64_t>(snapshot->revision), updates)
      .has_value();
}

std::vector<channels::LinkChannelDefinition> LocalLinkHost::channel_definitions_of(
    const std::vector<LinkChannelDefinition>& definitions) {
  std::vector<channels::LinkChannelDefinition> converted;
  converted.reserve(definitions.size());
  for (const auto& definition : definitions) {
    channels::LinkChannelDefinition made;
    made.name = definition.name;
    made.topic = definition.topic;
    made.min_level = definition.minimum_level;
    made.modes = definition.mode_bits & channels::kModeMask;
    made.member_limit = definition.member_limit;
    made.attributes_present = true;
    if (const auto* label = std::get_if<std::string>(&definition.extension)) {
      made.anonymous = std::optional<std::string>(*label);
    } else if (std::get<ChannelExtension>(definition.extension) == ChannelExtension::Declined) {
      made.anonymous = std::optional<std::string>();
    }
    converted.push_back(std::move(made));
  }
  return converted;
}

}  // namespace brellix::links::local_host
