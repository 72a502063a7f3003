#include "registry/link_users.h"

#include <algorithm>
#include <limits>

#include "persistence/accounts/credential_encoding.h"
#include "registry/registry_impl.h"
#include "registry/share_counts.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

bool live(const TerminalEntry& entry) { return entry.committed() && !entry.closing; }

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace

LinkUserRecord build_link_user_record(const TerminalState& terminal, const HeldSecret& password,
                                      std::uint64_t extra, std::string_view console_password) {
  const auto& id = terminal.identity();
  const auto& t = *terminal.login.transfers;
  LinkUserRecord record;
  record.level = id.level;
  record.nick = id.nick;
  record.client_info = id.client_info;
  record.login_value_present = id.login_value.has_value();
  record.login_value = id.login_value.value_or(0);
  if (id.level == kLevelConsole) {
    record.password_text = std::string(console_password);
  } else if (!id.account_id && password) {
    record.password_text = persistence::slavanap_encode_password(password.view());
  }
  record.uploads = t.uploads;
  record.downloads = t.downloads;
  record.total_uploads = t.total_uploads;
  record.total_downloads = t.total_downloads;
  record.reported_value_a = t.reported_value_a ? *t.reported_value_a : -1;
  record.reported_value_b = t.reported_value_b ? *t.reported_value_b : -1;
  record.extra = extra;
  record.data_port = id.data_port;
  record.registered = id.account_id.has_value();
  if (id.account_id) record.account_id = *id.account_id;
  record.cloaked = id.cloaked;
  record.link_speed = id.link_speed;
  return record;
}

RegistryResult<NamePresence> name_presence_with_version(SessionRegistry& registry,
                                                        const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& name : names) keys.push_back(name_key(name));
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  NamePresence presence{(*locked)->current_version, {}};
  for (const auto& key : keys) {
    auto* list = terminals_of_name(**locked, key);
    if (!list) {
      presence.codes.push_back(0);
    } else {
      bool online = std::any_of(list->begin(), list->end(), [](const TerminalEntry& e) { return e.committed(); });
      presence.codes.push_back(online ? 2 : 1);
    }
  }
  return presence;
}

RegistryResult<std::uint64_t> registry_version(SessionRegistry& registry) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  return (*locked)->current_version;
}

std::vector<LinkUserRecord> attach_share_counts(SessionRegistry& registry, std::vector<LinkUserRecord> records) {
  if (!registry.share_index() || records.empty()) return records;
  std::vector<std::optional<SessionKey>> keys(records.size());
  {
    auto locked = registry.impl().state.lock();
    if (locked) {
      for (std::size_t i = 0; i < records.size(); ++i) {
        auto* entry = preferred_terminal_of_name(**locked, name_key(records[i].nick));
        if (entry && entry->committed()) keys[i] = entry->state->key_copy;
      }
    }
  }
  std::vector<SessionKey> found;
  for (const auto& key : keys) {
    if (key) found.push_back(*key);
  }
  auto counts = read_share_counts(registry, found);
  std::vector<LinkUserRecord> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!keys[i]) continue;
    if (counts) {
      auto it = counts->find(*keys[i]);
      records[i].share_count = it == counts->end() ? 0 : it->second;
    }
    out.push_back(std::move(records[i]));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!keys[i]) out.push_back(std::move(records[i]));
  }
  return out;
}

RegistryResult<std::vector<LinkUserRecord>> list_link_user_records(SessionRegistry& registry, std::size_t limit,
                                                                  bool require_observed) {
  const SharedSecret console = registry.console_link_password();
  std::vector<LinkUserRecord> records;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    auto& state = **locked;
    for (const auto& [name, list] : state.name_index) {
      if (!require_observed) break;
      for (const auto& entry : list) {
        if (entry.committed() && !entry.state->login.transfers->transfers_observed) {
          return std::unexpected(SessionRegistryError::TransferCountersUnavailable);
        }
      }
    }
    for (const auto& [name, list] : state.name_index) {
      auto* primary = preferred_terminal_of_name(state, name);
      if (!primary || !primary->committed()) continue;
      records.push_back(
          build_link_user_record(*primary->state, primary->password, primary->state->login_time, console->view()));
    }
  }
  if (records.size() > limit) return std::unexpected(SessionRegistryError::SnapshotLimitExceeded);
  records = attach_share_counts(registry, std::move(records));
  std::stable_sort(records.begin(), records.end(),
                   [](const LinkUserRecord& a, const LinkUserRecord& b) { return a.nick < b.nick; });
  return records;
}

RegistryResult<std::optional<std::string>> encoded_login_password(SessionRegistry& registry, const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || !entry->committed()) return std::optional<std::string>();
  return std::optional<std::string>(persistence::slavanap_encode_password(entry->password.view()));
}

RegistryResult<std::optional<LinkUserRecord>> link_user_record_of_name(SessionRegistry& registry,
                                                                       std::string_view name) {
  std::string key = name_key(name);
  const SharedSecret console = registry.console_link_password();
  std::optional<LinkUserRecord> record;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    auto* primary = preferred_terminal_of_name(**locked, key);
    if (primary && primary->committed()) {
      record = build_link_user_record(*primary->state, primary->password, primary->state->login_time,
                                      console->view());
    }
  }
  if (!record) return record;
  auto records = attach_share_counts(registry, {std::move(*record)});
  return std::optional<LinkUserRecord>(std::move(records.front()));
}

RegistryResult<NameMap<PeerAddress>> collect_online_ipv6_addresses(SessionRegistry& registry) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  NameMap<PeerAddress> out(0, KeyedHash());
  for (const auto& [name, list] : (*locked)->name_index) {
    auto* primary = preferred_terminal_of_name(**locked, name);
    if (!primary || !primary->committed() || primary->state->identity().login_value) continue;
    const auto& peer = primary->state->peer_address;
    if (peer.is_v6() && !peer.is_v4_mapped()) out.emplace(name, peer);
  }
  return out;
}

RegistryResult<void> apply_transfer_notice(SessionRegistry& registry, const SessionKey& key,
                                           const TransferNotice& notice) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto& state = **locked;
  auto* indexed = state.session_index.find(key.session_id);
  if (indexed == nullptr) return std::unexpected(SessionRegistryError::ReservationNotFound);
  auto* list = &indexed->second;
  auto it = std::find_if(list->begin(), list->end(), [&](const TerminalEntry& e) { return e.key() == key; });
  if (it == list->end() || !live(*it)) return std::unexpected(SessionRegistryError::ReservationNotFound);
  auto& terminal = *it->state;
  auto& t = terminal.login.transfers.edit();
  if (auto* event = std::get_if<TransferEvent>(&notice)) {
    if (terminal.identity().level == kLevelLeech) return {};
    switch (*event) {
      case TransferEvent::DownloadStarted:
        t.downloads = saturating_increment(t.downloads);
        t.total_downloads = saturating_increment(t.total_downloads);
        break;
      case TransferEvent::DownloadFinished:
        if (t.downloads > 0) --t.downloads;
        break;
      case TransferEvent::UploadStarted:
        t.uploads = saturating_increment(t.uploads);
        t.total_uploads = saturating_increment(t.total_uploads);
        break;
      case TransferEvent::UploadFinished:
        if (t.uploads > 0) --t.uploads;
        break;
    }
  } else {
    const auto& report = std::get<TransferReport>(notice);
    t.downloads = report.downloads;
    t.uploads = report.uploads;
    t.reported_value_a = report.reported_value_a;
    t.reported_value_a_or_zero = report.reported_value_a.value_or(0);
    t.reported_value_b = report.reported_value_b;
  }
  t.transfers_observed = true;
  for (auto& sibling : *list) {
    if (&sibling == &*it || !live(sibling)) continue;
    auto& sibling_transfers = sibling.state->login.transfers.edit();
    sibling_transfers.total_uploads = t.total_uploads;
    sibling_transfers.total_downloads = t.total_downloads;
  }
  ++state.current_version;
  return {};
}

namespace {

TerminalEntry* live_by_key(GuardedState& state, const SessionKey& key) {
  auto* entry = find_terminal_by_key(state, key);
  return entry && live(*entry) ? entry : nullptr;
}

// Steps 3 to 6 of a speed change on a found terminal; the lock is released
// before the share count is attached.
RegistryResult<SpeedChangeOutcome> change_speed(SessionRegistry& registry, RegistryLock::Guard& guard,
                                                TerminalEntry& entry, std::uint8_t speed) {
  if (entry.state->identity().link_speed == speed) return SpeedUnchanged{};
  entry.state->identity().link_speed = speed;
  const SharedSecret console = registry.console_link_password();
  auto record = build_link_user_record(*entry.state, entry.password, entry.state->login_time, console->view());
  ++guard->current_version;
  guard.release();
  auto records = attach_share_counts(registry, {std::move(record)});
  return std::move(records.front());
}

}  // namespace

RegistryResult<SpeedChangeOutcome> set_terminal_speed(SessionRegistry& registry, const SessionKey& key,
                                                      std::uint8_t speed) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = live_by_key(**locked, key);
  if (!entry) return SpeedTargetAbsent{};
  return change_speed(registry, *locked, *entry, speed);
}

RegistryResult<SpeedChangeOutcome> set_target_speed(SessionRegistry& registry, const SessionKey& actor,
                                                    const SessionKey& target, std::uint8_t speed) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* acting = live_by_key(**locked, actor);
  auto* targeted = live_by_key(**locked, target);
  if (!acting || acting->state->identity().level < kLevelModerator || !targeted ||
      targeted->state->identity().level >= acting->state->identity().level) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  return change_speed(registry, *locked, *targeted, speed);
}

RegistryResult<DemotionOutcome> demote_terminal_to_leech(SessionRegistry& registry, const SessionKey& key) {
  auto& impl = registry.impl();
  auto locked = impl.state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  auto* entry = live_by_key(*guard, key);
  if (!entry) return DemotionOutcome::Absent;
  if (entry->state->identity().level == kLevelLeech) return DemotionOutcome::AlreadyLeech;
  entry->state->identity().level = kLevelLeech;
  std::string user_key = guard->session_index.find(key.session_id)->first.str();
  guard->pending_changes.push_back(summary_upsert(user_key, *entry->state));
  ++guard->current_version;
  auto published = impl.publish_after(guard);
  if (!published) return std::unexpected(published.error());
  return DemotionOutcome::Demoted;
}

}  // namespace brellix::registry
