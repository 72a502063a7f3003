#include "registry/remote_users.h"

#include <algorithm>

#include "protocol/user_mode.h"

namespace brellix::registry {
namespace {

constexpr RemoteTableFailed kFailed{};

bool valid_channel_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string channel_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Removes the entries that are valid channel names with that key.
bool remove_channel_from_list(std::vector<std::string>& list, std::string_view key) {
  auto before = list.size();
  std::erase_if(list, [key](const std::string& entry) { return valid_channel_name(entry) && channel_key(entry) == key; });
  return list.size() != before;
}

void remove_name_from_list(std::vector<std::string>& list, std::string_view name) {
  std::erase_if(list, [name](const std::string& entry) { return entry == name; });
}

}  // namespace

bool channel_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::shared_ptr<RemoteUserTable> RemoteUserTable::create(AdmissionLockHandle admission_lock) {
  return std::shared_ptr<RemoteUserTable>(new RemoteUserTable(std::move(admission_lock)));
}

void RemoteUserTable::Tables::remove_user(const std::string& key, LinkGeneration generation) {
  owners.erase(key);
  records.erase(key);
  channels.erase(key);
  if (auto it = names_by_generation.find(generation); it != names_by_generation.end()) {
    remove_name_from_list(it->second, key);
  }
}

std::vector<std::string> RemoteUserTable::Tables::channels_of(const std::string& key,
                                                               LinkGeneration generation) const {
  auto it = channels.find(key);
  if (it == channels.end() || it->second.link_generation != generation) return {};
  return it->second.channels;
}

// ---- reads ----

RemoteResult<std::optional<RemoteUserRecord>> RemoteUserTable::lookup_remote_user(std::string_view name) {
  return lookup_remote_user_of_key(name_key(name));
}

RemoteResult<std::optional<RemoteUserRecord>> RemoteUserTable::lookup_remote_user_of_key(const std::string& key) {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto it = (*locked)->records.find(key);
  if (it == (*locked)->records.end()) return std::optional<RemoteUserRecord>();
  return std::optional<RemoteUserRecord>(it->second);
}

RemoteResult<std::vector<RemoteUserRecord>> RemoteUserTable::list_remote_users() {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  std::vector<RemoteUserRecord> out;
  for (const auto& [key, record] : (*locked)->records) out.push_back(record);
  return out;
}

RemoteResult<std::vector<std::string>> RemoteUserTable::list_remote_user_channels(std::string_view name) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto owner = (*locked)->owners.find(key);
  if (owner == (*locked)->owners.end()) return std::vector<std::string>();
  return (*locked)->channels_of(key, owner->second.link_generation);
}

RemoteResult<std::optional<RemoteUserWithChannels>> RemoteUserTable::lookup_remote_user_with_channels(
    std::string_view name) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  auto owner = t.owners.find(key);
  auto record = t.records.find(key);
  if (owner == t.owners.end() || record == t.records.end() ||
      record->second.link_generation != owner->second.link_generation) {
    return std::optional<RemoteUserWithChannels>();
  }
  return std::optional<RemoteUserWithChannels>(
      RemoteUserWithChannels{record->second, t.channels_of(key, owner->second.link_generation)});
}

RemoteResult<std::vector<RemoteUserRecord>> RemoteUserTable::list_remote_channel_members(std::string_view channel) {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  std::vector<RemoteUserRecord> out;
  for (const auto& [generation, names] : t.names_by_generation) {
    for (const auto& key : names) {
      auto entry = t.channels.find(key);
      if (entry == t.channels.end()) continue;
      bool member = std::any_of(entry->second.channels.begin(), entry->second.channels.end(),
                                [channel](const std::string& c) { return channel_names_equal(c, channel); });
      if (!member) continue;
      if (auto record = t.records.find(key); record != t.records.end()) out.push_back(record->second);
    }
  }
  return out;
}

RemoteResult<std::vector<RemoteUserRecord>> RemoteUserTable::list_remote_users_of_generation(
    LinkGeneration generation) {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  std::vector<RemoteUserRecord> out;
  for (const auto& [key, record] : (*locked)->records) {
    if (record.link_generation == generation) out.push_back(record);
  }
  return out;
}

RemoteResult<std::vector<RemoteUserRecord>> RemoteUserTable::list_remote_users_of_route(std::uint32_t route_id,
                                                                                         LinkGeneration generation) {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  std::vector<RemoteUserRecord> out;
  for (const auto& [key, record] : (*locked)->records) {
    if (record.route_id == route_id && record.link_generation == generation) out.push_back(record);
  }
  return out;
}

RemoteResult<std::pair<std::uint64_t, std::vector<RemoteUserWithChannels>>> RemoteUserTable::snapshot_remote_users(
    const std::set<LinkGeneration>& excluded) {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  std::vector<RemoteUserWithChannels> out;
  for (const auto& [generation, names] : t.names_by_generation) {
    if (excluded.contains(generation)) continue;
    for (const auto& key : names) {
      auto record = t.records.find(key);
      if (record == t.records.end()) continue;
      out.push_back(RemoteUserWithChannels{record->second, t.channels_of(key, generation)});
    }
  }
  return std::pair{t.revision, std::move(out)};
}

RemoteResult<std::pair<std::uint64_t, std::vector<bool>>> RemoteUserTable::check_remote_route_conflicts(
    const std::vector<std::pair<std::string, std::uint32_t>>& pairs) {
  std::vector<std::string> keys;
  keys.reserve(pairs.size());
  for (const auto& [name, route] : pairs) keys.push_back(name_key(name));
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  std::vector<bool> out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto owner = t.owners.find(keys[i]);
    out.push_back(owner != t.owners.end() && owner->second.route_id != pairs[i].second);
  }
  return std::pair{t.revision, std::move(out)};
}

RemoteResult<std::uint64_t> RemoteUserTable::remote_table_revision() {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  return (*locked)->revision;
}

RemoteResult<std::optional<LinkOwnerView>> RemoteUserTable::lookup_link_owner(std::uint32_t route_id) {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto it = (*locked)->link_owners.find(route_id);
  if (it == (*locked)->link_owners.end()) return std::optional<LinkOwnerView>();
  return std::optional<LinkOwnerView>(LinkOwnerView{it->second.server_name, it->second.alias, it->second.owner_flag});
}

RemoteResult<std::vector<std::tuple<std::string, std::uint32_t, std::string>>> RemoteUserTable::list_link_owners() {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  std::vector<std::tuple<std::string, std::uint32_t, std::string>> out;
  for (const auto& [route, owner] : (*locked)->link_owners) out.emplace_back(owner.server_name, route, owner.alias);
  locked->release();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
  return out;
}

RemoteResult<std::optional<std::tuple<std::int32_t, std::int32_t, std::int64_t>>>
RemoteUserTable::lookup_route_figures(std::uint32_t route_id, LinkGeneration generation) {
  using Answer = std::optional<std::tuple<std::int32_t, std::int32_t, std::int64_t>>;
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto it = (*locked)->link_figures.find(route_id);
  if (it == (*locked)->link_figures.end()) return Answer();
  const auto& f = it->second;
  if (f.link_generation != generation || f.figure_a < 0 || f.figure_b < 0 || f.wide_figure < 0) return Answer();
  return Answer(std::tuple{f.figure_a, f.figure_b, f.wide_figure});
}

// ---- changes ----

RemoteResult<RemoteRegistration> RemoteUserTable::register_remote_user(RemoteUserRecord record) {
  std::string key = name_key(record.nick);
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  auto owner = t.owners.find(key);
  if (owner == t.owners.end()) {
    t.owners.emplace(key, record.owning_link());
    LinkGeneration generation = record.link_generation;
    t.records.insert_or_assign(key, std::move(record));
    t.names_by_generation[generation].push_back(key);
    ++t.revision;
    return RemoteRegistration{true, std::nullopt};
  }
  OwningLink previous = owner->second;
  t.owners.erase(owner);
  RemoteUserWithChannels evicted;
  if (auto it = t.records.find(key); it != t.records.end()) {
    evicted.record = std::move(it->second);
    t.records.erase(it);
  }
  if (auto it = t.channels.find(key); it != t.channels.end()) {
    if (it->second.link_generation == previous.link_generation) evicted.channels = std::move(it->second.channels);
    t.channels.erase(it);
  }
  if (auto it = t.names_by_generation.find(previous.link_generation); it != t.names_by_generation.end()) {
    remove_name_from_list(it->second, key);
  }
  ++t.revision;
  return RemoteRegistration{false, std::move(evicted)};
}

RemoteResult<RemoteRefresh> RemoteUserTable::refresh_remote_user(RemoteUserRecord record) {
  std::string key = name_key(record.nick);
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  auto owner = t.owners.find(key);
  if (owner == t.owners.end() || owner->second.route_id != record.route_id) {
    RemoteRefresh refused;
    refused.handed_back = std::move(record);
    return refused;
  }
  LinkGeneration previous = owner->second.link_generation;
  if (auto old = t.records.find(key); old != t.records.end()) {
    record.user_mode = old->second.user_mode;
    record.cloak_mirror = old->second.cloak_mirror;
  }
  RemoteRefresh applied;
  applied.applied = true;
  applied.previous_generation = previous;
  if (auto entry = t.channels.find(key); entry != t.channels.end() && entry->second.link_generation == previous) {
    entry->second.link_generation = record.link_generation;
    applied.channels = entry->second.channels;
  }
  if (record.link_generation != previous) {
    if (auto it = t.names_by_generation.find(previous); it != t.names_by_generation.end()) {
      remove_name_from_list(it->second, key);
    }
    t.names_by_generation[record.link_generation].push_back(key);
  }
  owner->second = record.owning_link();
  t.records.insert_or_assign(key, std::move(record));
  ++t.revision;
  return applied;
}

std::uint8_t RemoteUserTable::remove_owned_remote_user(std::string_view name, const OwningLink& expected) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return 2;
  auto& t = **locked;
  auto owner = t.owners.find(key);
  if (owner == t.owners.end() || !(owner->second == expected)) return 0;
  t.remove_user(key, expected.link_generation);
  ++t.revision;
  return 1;
}

void RemoteUserTable::forget_link_generation(LinkGeneration generation) {
  auto locked = tables_.lock();
  if (!locked) return;
  auto& t = **locked;
  std::erase_if(t.link_owners, [generation](const auto& entry) { return entry.second.link_generation == generation; });
  if (auto list = t.names_by_generation.find(generation); list != t.names_by_generation.end()) {
    auto names = std::move(list->second);
    t.names_by_generation.erase(list);
    for (const auto& key : names) {
      auto owner = t.owners.find(key);
      if (owner == t.owners.end() || owner->second.link_generation != generation) continue;
      t.owners.erase(owner);
      t.records.erase(key);
      t.channels.erase(key);
    }
  }
  std::erase_if(t.link_figures, [generation](const auto& entry) { return entry.second.link_generation == generation; });
  ++t.revision;
}

void RemoteUserTable::drop_offline_route(std::uint32_t route_id, LinkGeneration generation) {
  auto locked = tables_.lock();
  if (!locked) return;
  auto& t = **locked;
  if (auto it = t.link_figures.find(route_id); it != t.link_figures.end() && it->second.link_generation == generation) {
    t.link_figures.erase(it);
  }
  if (auto it = t.link_owners.find(route_id); it != t.link_owners.end() && it->second.link_generation == generation) {
    t.link_owners.erase(it);
  }
  std::vector<std::string> owned;
  for (const auto& [key, owner] : t.owners) {
    if (owner == OwningLink{generation, route_id}) owned.push_back(key);
  }
  for (const auto& key : owned) t.remove_user(key, generation);
  ++t.revision;
}

std::uint8_t RemoteUserTable::set_link_owner_alias(std::uint32_t route_id, LinkGeneration generation,
                                                   std::string_view alias) {
  auto locked = tables_.lock();
  if (!locked) return 1;
  auto& t = **locked;
  auto it = t.link_owners.find(route_id);
  if (it == t.link_owners.end() || it->second.link_generation != generation) return 1;
  if (it->second.alias != alias) {
    it->second.alias = std::string(alias);
    ++t.revision;
  }
  return 0;
}

std::uint8_t RemoteUserTable::apply_route_figures(std::uint32_t route_id, LinkGeneration generation,
                                                  const LinkFiguresUpdate& update, bool reset) {
  auto locked = tables_.lock();
  if (!locked) return 2;
  auto& t = **locked;
  auto it = t.link_figures.find(route_id);
  if (reset || it == t.link_figures.end()) {
    LinkFigures fresh;
    fresh.link_generation = generation;
    it = t.link_figures.insert_or_assign(route_id, fresh).first;
  }
  auto& f = it->second;
  if (f.link_generation != generation) return 0;
  std::int64_t a = update.figure_a.value_or(f.figure_a);
  std::int64_t b = update.figure_b.value_or(f.figure_b);
  std::int64_t wide = update.wide_figure.value_or(f.wide_figure);
  std::int64_t c = update.figure_c.value_or(f.figure_c);
  if (a < 0 || b < 0 || wide < 0 || c < 0) return 0;
  f.figure_a = static_cast<std::int32_t>(a);
  f.figure_b = static_cast<std::int32_t>(b);
  f.wide_figure = wide;
  f.figure_c = static_cast<std::int32_t>(c);
  if (update.figures_flag) f.figures_flag = *update.figures_flag ? 1 : 0;
  return 1;
}

std::uint8_t RemoteUserTable::set_remote_user_mode(std::string_view name, const OwningLink& owner,
                                                   std::string_view tokens) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return 2;
  auto& t = **locked;
  auto found = t.owners.find(key);
  if (found == t.owners.end() || !(found->second == owner)) return 0;
  auto record = t.records.find(key);
  if (record == t.records.end() || !(record->second.owning_link() == owner)) return 0;
  auto& r = record->second;
  std::uint64_t mode = protocol::apply_user_mode_tokens(r.user_mode, tokens, r.level > 1);
  if (mode != r.user_mode) {
    r.user_mode = mode;
    r.cloak_mirror = (mode & kModeCloak) != 0 ? 1 : 0;
    ++t.revision;
  }
  return 1;
}

std::uint8_t RemoteUserTable::set_remote_user_muzzle_flag(std::string_view name, const OwningLink& owner,
                                                          bool expected, bool muzzled) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return 255;
  auto& t = **locked;
  auto record = t.records.find(key);
  if (record == t.records.end()) return 2;
  auto& r = record->second;
  if (!(r.owning_link() == owner) || ((r.flags & 1) != 0) != expected) return 2;
  if (((r.flags & 1) != 0) == muzzled) return 1;
  r.flags = (r.flags & ~std::uint64_t{1}) | (muzzled ? 1 : 0);
  ++t.revision;
  return 0;
}

RemoteResult<std::uint64_t> RemoteUserTable::count_remote_users() {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  return static_cast<std::uint64_t>((*locked)->owners.size());
}

LinkFigures RemoteUserTable::lookup_link_figures(std::uint32_t route_id) {
  auto locked = tables_.lock();
  if (!locked) {
    LinkFigures failed;
    failed.figures_flag = 255;
    return failed;
  }
  auto it = (*locked)->link_figures.find(route_id);
  return it == (*locked)->link_figures.end() ? LinkFigures{} : it->second;
}

namespace {

// The record of an owned user when its owner entry and record both carry `owner`.
template <typename Tables>
RemoteUserRecord* owned_record(Tables& t, const std::string& key, const OwningLink& owner) {
  auto found = t.owners.find(key);
  if (found == t.owners.end() || !(found->second == owner)) return nullptr;
  auto record = t.records.find(key);
  if (record == t.records.end() || !(record->second.owning_link() == owner)) return nullptr;
  return &record->second;
}

}  // namespace

// The admission lock (when the table has one), then the table mutex.
#define BRELLIX_LOCK_ADMISSION_AND_TABLE(failure)                          \
  std::optional<std::expected<OrderedMutex<NoData, LockRank::Admission>::Guard, Poisoned>> admission; \
  if (admission_lock_) {                                                 \
    admission.emplace(admission_lock_->lock());                          \
    if (!*admission) return failure;                                     \
  }                                                                      \
  auto locked = tables_.lock();                                          \
  if (!locked) return failure;                                           \
  auto& t = **locked

std::uint8_t RemoteUserTable::replace_remote_user_credential(std::string_view name, const OwningLink& owner,
                                                             std::string_view credential) {
  std::string key = name_key(name);
  BRELLIX_LOCK_ADMISSION_AND_TABLE(2);
  auto* record = owned_record(t, key, owner);
  if (!record) return 0;
  record->credential = make_secret(credential);
  ++t.revision;
  return 1;
}

RemoteResult<std::optional<RemoteUserRecord>> RemoteUserTable::set_remote_user_points_balance(std::string_view name,
                                                                                              const OwningLink& owner,
                                                                                              std::uint64_t balance) {
  std::string key = name_key(name);
  BRELLIX_LOCK_ADMISSION_AND_TABLE(std::unexpected(kFailed));
  auto* record = owned_record(t, key, owner);
  if (!record) return std::optional<RemoteUserRecord>();
  if (record->points_balance != balance) {
    record->points_balance = balance;
    ++t.revision;
  }
  return std::optional<RemoteUserRecord>(*record);
}

std::uint8_t RemoteUserTable::set_remote_user_data_port(std::string_view name, const OwningLink& owner,
                                                        std::uint16_t port) {
  std::string key = name_key(name);
  BRELLIX_LOCK_ADMISSION_AND_TABLE(2);
  auto* record = owned_record(t, key, owner);
  if (!record) return 0;
  if (record->data_port != port) {
    record->data_port = port;
    ++t.revision;
  }
  return 1;
}

std::uint8_t RemoteUserTable::apply_remote_status_update(std::string_view name, const OwningLink& owner,
                                                         const StatusUpdate& update) {
  std::string key = name_key(name);
  BRELLIX_LOCK_ADMISSION_AND_TABLE(2);
  auto* record = owned_record(t, key, owner);
  if (!record) return 0;
  bool changed = false;
  auto set = [&changed](auto& field, auto value) {
    using Field = std::remove_reference_t<decltype(field)>;
    if (field != static_cast<Field>(value)) {
      field = static_cast<Field>(value);
      changed = true;
    }
  };
  if (update.status_figure_1) set(record->status_figure_1, *update.status_figure_1);
  if (update.status_figure_2) set(record->status_figure_2, *update.status_figure_2);
  if (update.uploads) set(record->uploads, *update.uploads);
  if (update.downloads) set(record->downloads, *update.downloads);
  if (update.reported_value_a) set(record->reported_value_a, *update.reported_value_a);
  if (update.reported_value_b) set(record->reported_value_b, *update.reported_value_b);
  if (update.status_figure_3) set(record->status_figure_3, *update.status_figure_3);
  set(record->link_speed, update.link_speed);
  if (changed) ++t.revision;
  return 1;
}

RemoteResult<std::variant<RemoteUserRecord, std::uint8_t>> RemoteUserTable::set_remote_user_cloak(
    std::string_view name, const OwningLink& owner, std::uint8_t request) {
  using Answer = std::variant<RemoteUserRecord, std::uint8_t>;
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  auto record = t.records.find(key);
  if (record == t.records.end() || !(record->second.owning_link() == owner)) return Answer(std::uint8_t{3});
  auto& r = record->second;
  bool current = (r.flags & 2) != 0;
  bool wanted = request == 2 ? !current : (request & 1) != 0;
  if (wanted == current) return Answer(std::uint8_t{2});
  r.flags = (r.flags & ~std::uint64_t{2}) | (wanted ? 2 : 0);
  ++t.revision;
  return Answer(r);
}

std::uint8_t RemoteUserTable::set_remote_user_link_speed(std::string_view name, std::uint8_t speed) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return 2;
  auto& t = **locked;
  auto record = t.records.find(key);
  if (record == t.records.end()) return 0;
  if (record->second.link_speed != speed) {
    record->second.link_speed = speed;
    ++t.revision;
  }
  return 1;
}

std::uint8_t RemoteUserTable::apply_remote_transfer_report(std::string_view name, std::int64_t downloads,
                                                           std::int64_t uploads, std::int64_t reported_value_a,
                                                           std::int64_t reported_value_b) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return 2;
  auto& t = **locked;
  auto record = t.records.find(key);
  if (record == t.records.end()) return 0;
  record->second.downloads = downloads;
  record->second.uploads = uploads;
  record->second.reported_value_a = reported_value_a;
  record->second.reported_value_b = reported_value_b;
  ++t.revision;
  return 1;
}

std::uint8_t RemoteUserTable::set_remote_user_level(std::string_view name, const OwningLink& owner,
                                                    std::uint64_t actor_level, std::uint64_t expected_level,
                                                    std::uint64_t new_level, const std::optional<RemoteActor>& actor) {
  std::string key = name_key(name);
  std::optional<std::string> actor_key;
  if (actor) actor_key = name_key(actor->name);
  BRELLIX_LOCK_ADMISSION_AND_TABLE(255);
  if (actor_level < 2 || new_level >= actor_level) return 1;
  if (actor) {
    auto* acting = owned_record(t, *actor_key, actor->owner);
    if (!acting || acting->level != actor_level) return 2;
  }
  auto* record = owned_record(t, key, owner);
  if (!record || record->level != expected_level) return 2;
  if (expected_level >= actor_level) return 1;
  record->level = new_level;
  ++t.revision;
  return 0;
}

std::uint8_t RemoteUserTable::mark_remote_user_unregistered(std::string_view name, const OwningLink& owner,
                                                            std::uint64_t actor_level,
                                                            const std::optional<RemoteActor>& actor) {
  std::string key = name_key(name);
  std::optional<std::string> actor_key;
  if (actor) actor_key = name_key(actor->name);
  BRELLIX_LOCK_ADMISSION_AND_TABLE(255);
  if (actor_level < 2) return 2;
  if (actor) {
    auto* acting = owned_record(t, *actor_key, actor->owner);
    if (!acting || acting->level != actor_level) return 3;
  }
  auto* record = owned_record(t, key, owner);
  if (!record) return 3;
  if (record->level >= actor_level) return 2;
  if (record->level == 1) return 1;
  record->level = 1;
  ++t.revision;
  return 0;
}

#undef BRELLIX_LOCK_ADMISSION_AND_TABLE

std::uint8_t RemoteUserTable::set_remote_channel_membership(LinkGeneration generation, std::string_view name,
                                                            std::string_view channel, bool join) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked || !valid_channel_name(channel)) return 255;
  auto& t = **locked;
  auto owner = t.owners.find(key);
  if (owner == t.owners.end()) return 1;
  if (owner->second.link_generation != generation) return 2;
  const std::string wanted = channel_key(channel);
  auto entry = t.channels.find(key);
  if (join) {
    if (entry == t.channels.end()) entry = t.channels.emplace(key, ChannelEntry{{}, generation}).first;
    if (entry->second.link_generation != generation) return 2;
    for (const auto& existing : entry->second.channels) {
      if (valid_channel_name(existing) && channel_key(existing) == wanted) return 1;
    }
    entry->second.channels.emplace_back(channel);
    ++t.revision;
    return 0;
  }
  if (entry == t.channels.end()) return 1;
  if (entry->second.link_generation != generation) return 2;
  if (!remove_channel_from_list(entry->second.channels, wanted)) return 1;
  ++t.revision;
  return 0;
}

RemoteResult<void> RemoteUserTable::remove_channel_from_remote_users(std::string_view channel) {
  if (!valid_channel_name(channel)) return std::unexpected(kFailed);
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  const std::string key = channel_key(channel);
  bool any = false;
  for (auto& [name, entry] : t.channels) any |= remove_channel_from_list(entry.channels, key);
  if (any) ++t.revision;
  return {};
}

RemoteResult<void> RemoteUserTable::set_link_owner(std::uint32_t route_id, LinkOwner owner) {
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  (*locked)->link_owners.insert_or_assign(route_id, std::move(owner));
  return {};
}

RemoteResult<bool> RemoteUserTable::set_remote_user_channels(std::string_view name, std::vector<std::string> channels) {
  std::string key = name_key(name);
  auto locked = tables_.lock();
  if (!locked) return std::unexpected(kFailed);
  auto& t = **locked;
  auto owner = t.owners.find(key);
  if (owner == t.owners.end()) return false;
  t.channels.insert_or_assign(key, ChannelEntry{std::move(channels), owner->second.link_generation});
  ++t.revision;
  return true;
}

}  // namespace brellix::registry
