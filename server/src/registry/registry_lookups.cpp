// Read-only queries of the session registry: snapshots, summaries, counts,
// per-user lookups and notice recipients. Each copies under the registry
// lock and hands the copies out after releasing it.
#include <algorithm>

#include "registry/registry_impl.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

bool live(const TerminalEntry& entry) { return entry.committed() && !entry.closing; }

}  // namespace

RegistryResult<std::shared_ptr<const PublishedSummaries>> SessionRegistry::published_summaries() {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  return (*locked)->published;
}

RegistryResult<std::vector<SessionSummary>> SessionRegistry::list_session_summaries() {
  auto map = published_summaries();
  if (!map) return std::unexpected(map.error());
  std::vector<SessionSummary> out;
  out.reserve((*map)->size());
  (*map)->for_each([&out](std::string_view, const SessionSummary& summary) { out.push_back(summary); });
  return out;
}

RegistryResult<std::optional<SessionSnapshot>> SessionRegistry::snapshot_session(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || !live(*entry)) return std::optional<SessionSnapshot>();
  return std::optional<SessionSnapshot>(*entry->state);
}

RegistryResult<std::optional<bool>> SessionRegistry::is_first_terminal(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || !live(*entry)) return std::optional<bool>();
  const bool first = entry->state->first_terminal;
  return std::optional<bool>(first);
}

RegistryResult<std::optional<LevelAndCloak>> SessionRegistry::level_and_cloak(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || !live(*entry)) return std::optional<LevelAndCloak>();
  const auto& identity = entry->state->identity();
  return std::optional<LevelAndCloak>(LevelAndCloak{identity.level, identity.cloaked});
}

RegistryResult<std::optional<SessionSnapshot>> SessionRegistry::snapshot_session_by_name(std::string_view name_key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto* entry = preferred_terminal_of_name(**locked, name_key);
  if (!entry || !entry->committed()) return std::optional<SessionSnapshot>();
  return std::optional<SessionSnapshot>(*entry->state);
}

RegistryResult<std::optional<SessionSnapshot>> SessionRegistry::snapshot_user_terminal(std::string_view name_key,
                                                                                        const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto* list = terminals_of_name(**locked, name_key);
  if (list) {
    for (const auto& entry : *list) {
      if (entry.key() == key && entry.committed()) return std::optional<SessionSnapshot>(*entry.state);
    }
  }
  return std::optional<SessionSnapshot>();
}

RegistryResult<std::vector<UserCloseSignal>> SessionRegistry::list_user_close_signals(std::string_view name_key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  std::vector<UserCloseSignal> out;
  auto* list = terminals_of_name(**locked, name_key);
  if (!list) return out;
  for (const auto& entry : *list) {
    if (entry.committed()) {
      out.push_back(UserCloseSignal{entry.key(), entry.state->close_signal()});
    } else {
      out.push_back(UserCloseSignal{entry.key(), std::nullopt});
    }
  }
  return out;
}

RegistryResult<std::uint64_t> SessionRegistry::count_online_users() {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  return (*locked)->listed_users;
}

RegistryResult<std::uint64_t> SessionRegistry::count_client_users() {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto& state = **locked;
  std::uint64_t count = 0;
  for (auto& [user_key, list] : state.name_index) {
    const auto listed = std::count_if(list.begin(), list.end(), [](const TerminalEntry& e) { return e.listed; });
    if (listed == 0) continue;
    auto* preferred = preferred_terminal_of_name(state, user_key);
    if (preferred && preferred->committed() && preferred->state->identity().level == kLevelConsole) continue;
    count += static_cast<std::uint64_t>(listed);
  }
  return count;
}

RegistryResult<std::uint64_t> SessionRegistry::count_terminals() {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  return (*locked)->listed_terminals;
}

RegistryResult<std::uint64_t> SessionRegistry::name_index_capacity() {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  const auto& index = (*locked)->name_index;
  return static_cast<std::uint64_t>(static_cast<double>(index.bucket_count()) * index.max_load_factor());
}

std::optional<SessionBrief> brief_of_terminal(GuardedState& state, const SessionKey& key, std::string_view* user_key,
                                              bool* listed) {
  const auto* indexed = state.session_index.find(key.session_id);
  if (indexed == nullptr) return std::nullopt;
  auto* list = &indexed->second;
  const TerminalEntry* entry = nullptr;
  bool siblings = false;
  for (const auto& candidate : *list) {
    if (candidate.key() == key) {
      entry = &candidate;
    } else if (live(candidate)) {
      siblings = true;
    }
  }
  if (!entry || !entry->committed()) return std::nullopt;
  if (user_key) *user_key = indexed->first;
  if (listed) *listed = entry->listed;
  const auto& s = *entry->state;
  const auto& id = s.identity();
  return SessionBrief{id.level,       id.nick.str(), key,        s.login_time,    id.data_port,
                      id.login_value, id.mode_error, id.muzzled, s.commit_flag_a, siblings};
}

RegistryResult<std::optional<SessionBrief>> SessionRegistry::summarize_session(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  return brief_of_terminal(**locked, key);
}

RegistryResult<std::vector<SessionSnapshot>> SessionRegistry::snapshot_user_terminals(std::string_view name_key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  return copy_committed_terminals(**locked, name_key);
}

RegistryResult<std::vector<SessionSnapshot>> SessionRegistry::snapshot_sibling_terminals(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto& state = **locked;
  std::vector<SessionSnapshot> out;
  const auto* indexed = state.session_index.find(key.session_id);
  if (indexed == nullptr) return out;
  for (const auto& entry : indexed->second) {
    if (live(entry) && !(entry.key() == key)) out.push_back(*entry.state);
  }
  return out;
}

RegistryResult<std::optional<std::uint64_t>> SessionRegistry::user_online_seconds(std::string_view name,
                                                                                   std::uint64_t now_unix) {
  std::string key = name_key(name);
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto* entry = preferred_terminal_of_name(**locked, key);
  if (!entry || !entry->committed() || !entry->state->is_open()) return std::optional<std::uint64_t>();
  std::uint64_t login_time = entry->state->login_time;
  return std::optional<std::uint64_t>(now_unix > login_time ? now_unix - login_time : 0);
}

namespace {

TerminalEntry* committed_by_id(GuardedState& state, const SessionKey& key) {
  auto* entry = find_terminal_by_id(state, key.session_id);
  if (!entry || entry->key().generation != key.generation || !entry->committed()) return nullptr;
  return entry;
}

}  // namespace

std::optional<std::string> SessionRegistry::nick_of_session(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return std::nullopt;
  auto* entry = committed_by_id(**locked, key);
  if (!entry) return std::nullopt;
  return entry->state->identity().nick.str();
}

std::optional<protocol::Encoding> SessionRegistry::encoding_of_session(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return std::nullopt;
  auto* entry = committed_by_id(**locked, key);
  if (!entry) return std::nullopt;
  return entry->state->identity().encoding;
}

bool SessionRegistry::push_frame_to_session(const SessionKey& key, protocol::SharedBytes frame) {
  auto locked = impl_->state.lock();
  if (!locked) return false;
  auto* entry = committed_by_id(**locked, key);
  if (!entry) return false;
  return push_outbound(entry->state->egress, FramesItem{{std::move(frame)}}) == PushOutcome::Queued;
}

// ---- notice recipients ----

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_recipients(
    const std::function<bool(const TerminalIdentity&)>& wanted) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  std::vector<RecipientRecord> out;
  for (const auto& [name, list] : (*locked)->name_index) {
    for (const auto& entry : list) {
      if (!entry.committed() || !entry.state->is_open()) continue;
      if (!wanted(entry.state->identity())) continue;
      out.push_back(copy_recipient_record(*entry.state));
    }
  }
  return out;
}

namespace {
bool operator_level(const TerminalIdentity& id) { return id.level >= kLevelModerator; }
}  // namespace

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_wallop_recipients() {
  return collect_recipients([](const TerminalIdentity& id) { return operator_level(id) && !(id.user_mode & kModeWallop); });
}

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_friend_notice_recipients() {
  return collect_recipients([](const TerminalIdentity& id) { return operator_level(id) && !id.mode_mfriend; });
}

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_client_terminals() {
  return collect_recipients([](const TerminalIdentity& id) { return id.level != kLevelConsole; });
}

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_operator_notice_recipients(
    std::uint64_t category_mask) {
  return collect_recipients(
      [category_mask](const TerminalIdentity& id) { return operator_level(id) && !(id.user_mode & category_mask); });
}

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_kill_notice_recipients() {
  return collect_recipients([](const TerminalIdentity& id) { return operator_level(id) && !id.mode_kill; });
}

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_announcement_recipients() {
  return collect_recipients([](const TerminalIdentity& id) { return !(id.user_mode & kModeAnnounce); });
}

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_cloak_notice_recipients() {
  return collect_recipients([](const TerminalIdentity& id) { return operator_level(id) && !id.mode_cloak; });
}

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_level_notice_recipients() {
  return collect_recipients([](const TerminalIdentity& id) { return operator_level(id) && !id.mode_level; });
}

RegistryResult<std::vector<RecipientRecord>> SessionRegistry::collect_muzzle_notice_recipients() {
  return collect_recipients([](const TerminalIdentity& id) { return operator_level(id) && !(id.user_mode & kModeMuzzle); });
}

RegistryResult<bool> SessionRegistry::user_terminals_all_flagged(std::string_view name_key,
                                                                 std::uint64_t category_mask) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  return all_open_terminals_flagged(**locked, name_key, category_mask);
}

}  // namespace brellix::registry
