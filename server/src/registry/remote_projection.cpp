#include "registry/remote_projection.h"

#include <algorithm>
#include <set>

namespace brellix::registry {
namespace {

bool valid_channel_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool holds_channel(const std::vector<std::string>& list, std::string_view channel) {
  return std::ranges::any_of(list, [channel](const std::string& held) { return channel_names_equal(held, channel); });
}

}  // namespace

RemoteProjection::RemoteProjection(Guard guard, LinkGeneration generation)
    : guard_(std::move(guard)), generation_(generation) {}

RemoteResult<RemoteProjection> RemoteProjection::prepare(RemoteUserTable& table, LinkGeneration generation,
                                                         std::vector<RemoteUserRecord> entries) {
  auto locked = table.tables_.lock();
  if (!locked) return std::unexpected(RemoteTableFailed{});
  RemoteProjection projection(std::move(*locked), generation);
  Tables& t = projection.staged_;
  t = **projection.guard_;

  // Everything the link contributed before goes: the batch restates it.
  std::erase_if(t.link_owners, [generation](const auto& entry) { return entry.second.link_generation == generation; });
  if (auto owned = t.names_by_generation.find(generation); owned != t.names_by_generation.end()) {
    for (const auto& key : owned->second) {
      auto owner = t.owners.find(key);
      if (owner == t.owners.end() || owner->second.link_generation != generation) continue;
      t.owners.erase(owner);
      t.records.erase(key);
      t.channels.erase(key);
    }
    t.names_by_generation.erase(owned);
  }

  for (auto& entry : entries) {
    std::string key = name_key(entry.nick);
    entry.link_generation = generation;
    auto owner = t.owners.find(key);
    if (owner == t.owners.end()) {
      t.owners.emplace(key, entry.owning_link());
      t.records.insert_or_assign(key, std::move(entry));
      t.names_by_generation[generation].push_back(std::move(key));
      continue;
    }
    const OwningLink holder = owner->second;
    RemoteUserWithChannels held;
    if (auto record = t.records.find(key); record != t.records.end()) held.record = record->second;
    held.channels = t.channels_of(key, holder.link_generation);
    t.remove_user(key, holder.link_generation);
    if (holder.link_generation != generation) projection.displaced_records_.push_back(held);
    if (holder.route_id != entry.route_id) {
      // Two users of one name on two servers: neither stays.
      projection.displaced_names_.push_back(held.record.nick);
      projection.displaced_entries_.push_back(std::move(held));
      continue;
    }
    // The same user, reached through this link now: it keeps the modes this
    // server keeps for it, and its channels decide its joins and parts.
    entry.user_mode = held.record.user_mode;
    entry.cloak_mirror = held.record.cloak_mirror;
    projection.rehomed_.insert_or_assign(key, std::move(held.channels));
    t.owners.emplace(key, entry.owning_link());
    t.records.insert_or_assign(key, std::move(entry));
    t.names_by_generation[generation].push_back(std::move(key));
  }
  ++t.revision;
  return projection;
}

bool RemoteProjection::apply_user_channel_lists(std::vector<std::pair<std::string, std::vector<std::string>>> lists) {
  Tables& t = staged_;
  std::erase_if(t.channels, [this](const auto& entry) { return entry.second.link_generation == generation_; });
  bool valid = true;
  for (auto& [name, channels] : lists) {
    std::string key = name_key(name);
    auto owner = t.owners.find(key);
    if (owner == t.owners.end() || owner->second.link_generation != generation_) return false;
    std::vector<std::string> cleaned;
    cleaned.reserve(channels.size());
    for (auto& channel : channels) {
      if (!valid_channel_name(channel)) {
        valid = false;
        continue;
      }
      if (!holds_channel(cleaned, channel)) cleaned.push_back(std::move(channel));
    }
    t.channels.insert_or_assign(std::move(key), RemoteUserTable::ChannelEntry{std::move(cleaned), generation_});
  }
  return valid;
}

void RemoteProjection::apply_server_list(std::vector<std::pair<std::uint32_t, LinkOwner>> servers) {
  for (auto& [route, owner] : servers) {
    owner.link_generation = generation_;
    staged_.link_owners.insert_or_assign(route, std::move(owner));
  }
}

std::vector<std::string> RemoteProjection::list_link_user_names() const {
  std::vector<std::string> names;
  auto owned = staged_.names_by_generation.find(generation_);
  if (owned == staged_.names_by_generation.end()) return names;
  for (const auto& key : owned->second) {
    if (auto record = staged_.records.find(key); record != staged_.records.end()) names.push_back(record->second.nick);
  }
  return names;
}

std::vector<std::string> RemoteProjection::staged_channels(std::string_view name) const {
  return staged_.channels_of(name_key(name), generation_);
}

std::optional<LinkMembershipChanges> RemoteProjection::collect_link_membership_changes() const {
  LinkMembershipChanges changes;
  changes.parts = displaced_entries_;
  auto owned = staged_.names_by_generation.find(generation_);
  if (owned == staged_.names_by_generation.end()) return changes;
  for (const auto& key : owned->second) {
    auto record = staged_.records.find(key);
    if (record == staged_.records.end()) return std::nullopt;
    const auto now = staged_.channels_of(key, generation_);
    std::vector<std::string> before;
    if (auto moved = rehomed_.find(key); moved != rehomed_.end()) before = moved->second;
    RemoteUserWithChannels joined{record->second, {}};
    RemoteUserWithChannels parted{record->second, {}};
    for (const auto& channel : now)
      if (!holds_channel(before, channel)) joined.channels.push_back(channel);
    for (const auto& channel : before)
      if (!holds_channel(now, channel)) parted.channels.push_back(channel);
    if (!joined.channels.empty()) changes.joins.push_back(std::move(joined));
    if (!parted.channels.empty()) changes.parts.push_back(std::move(parted));
  }
  return changes;
}

LinkUserDiff RemoteProjection::diff_link_users() const {
  const Tables& live = **guard_;
  std::set<std::string> keys;
  for (const Tables* tables : {&live, &staged_}) {
    if (auto owned = tables->names_by_generation.find(generation_); owned != tables->names_by_generation.end())
      keys.insert(owned->second.begin(), owned->second.end());
  }
  auto owned_entry = [this](const Tables& tables, const std::string& key) -> const RemoteUserRecord* {
    auto owner = tables.owners.find(key);
    if (owner == tables.owners.end() || owner->second.link_generation != generation_) return nullptr;
    auto record = tables.records.find(key);
    return record == tables.records.end() ? nullptr : &record->second;
  };
  LinkUserDiff diff;
  for (const auto& key : keys) {
    const auto* before = owned_entry(live, key);
    const auto* after = owned_entry(staged_, key);
    if (before && after && before->route_id == after->route_id) continue;
    if (before) diff.departures.push_back(*before);
    if (after) diff.arrivals.push_back(*after);
  }
  return diff;
}

void RemoteProjection::commit() && {
  if (!guard_) return;
  **guard_ = std::move(staged_);
  guard_->release();
  guard_.reset();
}

}  // namespace brellix::registry
