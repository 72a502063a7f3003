#include "registry/terminal_changes.h"

#include "registry/registry_impl.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

bool live(const TerminalEntry& entry) { return entry.committed() && !entry.closing; }

// The user's list and the live target terminal in it, or nulls.
struct Located {
  std::string name_key;
  TerminalList* list = nullptr;
  TerminalEntry* target = nullptr;
};

Located locate_live(GuardedState& state, const SessionKey& key) {
  Located found;
  auto* indexed = state.session_index.find(key.session_id);
  if (indexed == nullptr) return found;
  auto* list = &indexed->second;
  for (auto& entry : *list) {
    if (entry.key() == key && live(entry)) {
      found = Located{indexed->first.str(), list, &entry};
      break;
    }
  }
  return found;
}

template <typename Fn>
void for_each_sibling(Located& located, Fn&& fn) {
  for (auto& entry : *located.list) {
    if (&entry != located.target && live(entry)) fn(entry);
  }
}

void queue_summary(GuardedState& state, std::string_view name_key, const TerminalEntry& entry) {
  state.pending_changes.push_back(summary_upsert(name_key, *entry.state));
}

bool actor_permitted(GuardedState& state, const std::optional<SessionKey>& actor, UserLevel actor_level) {
  if (!actor) return true;
  auto* entry = find_terminal_by_key(state, *actor);
  return entry && live(*entry) && entry->state->identity().level == actor_level;
}

}  // namespace

RegistryResult<SetLevelOutcome> set_terminal_level(SessionRegistry& registry, const std::optional<SessionKey>& actor,
                                                   const SessionKey& target, UserLevel actor_level,
                                                   UserLevel expected_level, UserLevel new_level,
                                                   const AccountId& account_id) {
  auto& impl = registry.impl();
  auto locked = impl.state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  if (actor_level < kLevelModerator || new_level >= actor_level) return level_outcome::ActorNotPermitted{};
  if (!actor_permitted(*guard, actor, actor_level)) return level_outcome::ActorNotPermitted{};
  auto located = locate_live(*guard, target);
  if (!located.target || located.target->state->identity().level != expected_level) {
    return level_outcome::TargetNotFound{};
  }
  if (expected_level >= actor_level) return level_outcome::TargetNotBelowActor{};
  auto apply = [&](TerminalEntry& entry) {
    entry.state->identity().level = new_level;
    entry.state->identity().account_id = account_id;
    queue_summary(*guard, located.name_key, entry);
  };
  apply(*located.target);
  for_each_sibling(located, apply);
  level_outcome::Changed changed{expected_level, new_level, located.target->state->identity().nick.str(),
                                 located.target->state->identity().cloaked};
  ++guard->current_version;
  auto published = impl.publish_after(guard);
  if (!published) return std::unexpected(published.error());
  return changed;
}

RegistryResult<std::optional<RegistrationApplied>> apply_registration_to_terminals(
    SessionRegistry& registry, const SessionKey& target, const std::optional<AccountId>& account_id, UserLevel level,
    bool muzzled) {
  auto& impl = registry.impl();
  auto privileged = impl.privileged_change_lock.lock();
  if (!privileged) return poisoned();
  std::optional<LifecyclePermit> permit;
  {
    auto sink = impl.lifecycle_sink.lock();
    if (!sink) return poisoned();
    if (**sink) {
      permit = (**sink)->try_reserve();
      if (!permit) return std::unexpected(SessionRegistryError::LifecycleBackpressure);
    }
  }
  auto locked = impl.state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  auto located = locate_live(*guard, target);
  if (!located.target) return std::optional<RegistrationApplied>();

  auto& identity = located.target->state->identity();
  RegistrationApplied applied;
  if (identity.level < level) {
    applied.raised_from = identity.level;
    identity.level = level;
  }
  if (account_id) identity.account_id = account_id;
  identity.muzzled = muzzled;
  applied.identity = located.target->state->login;
  PeerAddress peer = located.target->state->peer_address;
  bool queued = false;
  if (applied.raised_from) {
    queue_summary(*guard, located.name_key, *located.target);
    queued = true;
  }
  for_each_sibling(located, [&](TerminalEntry& entry) {
    auto& sibling = entry.state->identity();
    if (sibling.level < level) sibling.level = level;
    if (account_id) sibling.account_id = account_id;
    sibling.muzzled = muzzled;
    queue_summary(*guard, located.name_key, entry);
    queued = true;
  });
  if (queued) ++guard->current_version;
  if (permit) {
    // Behind its own change when it made one, else behind every change
    // already queued.
    impl.hold_lifecycle_event(queued ? guard->current_version : guard->queued_version, std::move(*permit),
                              SessionPresenceEvent{target, applied.identity, peer, true, true, {}});
  }
  if (queued) {
    auto published = impl.publish_after(guard);
    if (!published) return std::unexpected(published.error());
  } else {
    guard.release();
    impl.send_due_lifecycle_events();
  }
  return std::optional<RegistrationApplied>(std::move(applied));
}

std::expected<void, UnregisterRefusal> mark_terminals_unregistered(SessionRegistry& registry,
                                                                   const std::optional<SessionKey>& actor,
                                                                   const SessionKey& target, UserLevel actor_level) {
  auto& impl = registry.impl();
  auto refuse = [](UnregisterRefusalKind kind) {
    return std::unexpected(UnregisterRefusal{kind, SessionRegistryError::LockPoisoned});
  };
  auto locked = impl.state.lock();
  if (!locked) return refuse(UnregisterRefusalKind::Registry);
  auto& guard = *locked;
  if (actor_level < kLevelModerator) return refuse(UnregisterRefusalKind::ActorNotPermitted);
  if (!actor_permitted(*guard, actor, actor_level)) return refuse(UnregisterRefusalKind::ActorNotPermitted);
  auto located = locate_live(*guard, target);
  if (!located.target) return refuse(UnregisterRefusalKind::TargetNotFound);
  const auto& identity = located.target->state->identity();
  if (identity.level >= actor_level) return refuse(UnregisterRefusalKind::TargetNotBelowActor);
  if (identity.level == kLevelUser && !identity.account_id) return refuse(UnregisterRefusalKind::NotRegistered);
  auto apply = [&](TerminalEntry& entry) {
    entry.state->identity().level = kLevelUser;
    entry.state->identity().account_id.reset();
    queue_summary(*guard, located.name_key, entry);
  };
  apply(*located.target);
  for_each_sibling(located, apply);
  ++guard->current_version;
  auto published = impl.publish_after(guard);
  if (!published) return std::unexpected(UnregisterRefusal{UnregisterRefusalKind::Registry, published.error()});
  return {};
}

RegistryResult<CloakOutcome> set_terminal_cloak(SessionRegistry& registry, const SessionKey& target,
                                                std::uint8_t request) {
  auto& impl = registry.impl();
  auto locked = impl.state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  auto located = locate_live(*guard, target);
  if (!located.target) return cloak_outcome::NotFound{};
  auto& identity = located.target->state->identity();
  if (identity.level < kLevelModerator) return cloak_outcome::NotPermitted{};
  bool cloaked = !identity.cloaked;
  if (request != 2) {
    cloaked = request == 1;
    if (identity.cloaked == cloaked) return cloak_outcome::Unchanged{};
  }
  auto apply = [&](TerminalEntry& entry) {
    entry.state->identity().cloaked = cloaked;
    queue_summary(*guard, located.name_key, entry);
  };
  apply(*located.target);
  cloak_outcome::Changed changed{identity.nick.str(), cloaked, identity.link_speed};
  for_each_sibling(located, apply);
  ++guard->current_version;
  auto published = impl.publish_after(guard);
  if (!published) return std::unexpected(published.error());
  return changed;
}

RegistryResult<MuzzleOutcome> set_terminal_muzzle_flag(SessionRegistry& registry, const SessionKey& target,
                                                       bool expected, bool muzzled) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  auto located = locate_live(*guard, target);
  if (!located.target || located.target->state->identity().muzzled != expected) return MuzzleOutcome::Mismatch;
  if (muzzled == expected) return MuzzleOutcome::Unchanged;
  located.target->state->identity().muzzled = muzzled;
  for_each_sibling(located, [muzzled](TerminalEntry& entry) { entry.state->identity().muzzled = muzzled; });
  ++guard->current_version;
  return MuzzleOutcome::Changed;
}

RegistryResult<bool> terminal_mute_outlasts(SessionRegistry& registry, const SessionKey& target,
                                            runtime::SteadyTime now) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto located = locate_live(**locked, target);
  if (!located.target) return false;
  for (const auto& entry : *located.list) {
    if (live(entry) && entry.rare && entry.rare->mute_deadline && *entry.rare->mute_deadline > now) return true;
  }
  return false;
}

RegistryResult<bool> clear_user_mutes(SessionRegistry& registry, const SessionKey& target, runtime::SteadyTime now) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto located = locate_live(**locked, target);
  if (!located.target) return false;
  bool running = false;
  for (auto& entry : *located.list) {
    if (!live(entry) || !entry.rare) continue;
    auto& rare = *entry.rare;
    if (rare.mute_deadline && *rare.mute_deadline > now) running = true;
    rare.recent_messages = RecentMessages(0, KeyedHash());
    rare.mute_deadline.reset();
  }
  return running;
}

RegistryResult<FloodVerdict> check_chat_flood(SessionRegistry& registry, const SessionKey& target,
                                              std::string channel, std::string text, const ChatFloodPolicy& policy,
                                              runtime::SteadyTime now) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto located = locate_live(**locked, target);
  if (!located.target) return FloodVerdict::Allowed;
  TerminalEntry& entry = *located.target;
  if (!policy.enabled || entry.state->identity().level >= kLevelModerator) {
    if (entry.rare) {
      entry.rare->recent_messages = RecentMessages(0, KeyedHash());
      entry.rare->mute_deadline.reset();
    }
    return FloodVerdict::Allowed;
  }
  auto& flood = entry.rare_parts();
  if (flood.mute_deadline) {
    if (now < *flood.mute_deadline) return FloodVerdict::StillMuted;
    flood.mute_deadline.reset();
  }
  auto& queue = flood.recent_messages[channel];
  const auto window = std::chrono::seconds(policy.window_seconds);
  while (!queue.empty() && now - queue.front().at > window) queue.pop_front();
  queue.push_back(RecentMessage{now, std::move(text)});
  const std::string& last = queue.back().text;
  std::uint64_t same = 0;
  for (const auto& record : queue) same += record.text == last;
  if (same > policy.same_message_count || queue.size() > policy.total_message_count) {
    flood.recent_messages.clear();
    flood.mute_deadline = now + std::chrono::minutes(policy.mute_minutes);
    return FloodVerdict::MutedNow;
  }
  return FloodVerdict::Allowed;
}

}  // namespace brellix::registry
