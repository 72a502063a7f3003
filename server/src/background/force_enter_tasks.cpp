#include "background/force_enter_tasks.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "channels/channel_registry.h"
#include "features/sharing/share_settle.h"
#include "observability/event_line.h"
#include "registry/session_registry.h"
#include "registry/registry_checks.h"
#include "registry/terminal_egress.h"
#include "registry/terminal_lookups.h"
#include "runtime/interval.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/timer.h"
#include "runtime/worker_context.h"

namespace brellix::background {
namespace {

using namespace std::chrono_literals;

bool rule_has_level(const settings::ForceEnterRule& rule, registry::UserLevel level) {
  return std::any_of(rule.levels.begin(), rule.levels.end(),
                     [level](settings::ForceEnterLevel wanted) { return static_cast<registry::UserLevel>(wanted) == level; });
}

// Ends the session's settling however the task leaves: a settling left
// behind would hold the session's searches and joins for good.
class SettlingEnd {
 public:
  SettlingEnd(features::ForceEnterState state, registry::SessionKey key) : state_(std::move(state)), key_(key) {}
  SettlingEnd(const SettlingEnd&) = delete;
  SettlingEnd& operator=(const SettlingEnd&) = delete;
  ~SettlingEnd() {
    if (!taken_) (void)features::take_force_enter_deferred(state_, key_);
  }
  std::vector<std::string> take() {
    taken_ = true;
    return features::take_force_enter_deferred(state_, key_);
  }

 private:
  features::ForceEnterState state_;
  registry::SessionKey key_;
  bool taken_ = false;
};

// Whether the session has its place in the live channel registry. A login
// takes it after the session is committed to the session registry, so a
// sweep can see a session the channels do not know yet.
bool placed_in_channels(const channels::ChannelContext& context, const registry::SessionKey& key) {
  auto locked = context.registry->lock();
  return locked && (*locked)->session_channels.contains(key);
}

enum class Settle : std::uint8_t { Settled, Gone, Late };

// The barrier through the session's own queue, then the share side, both
// before `deadline`. Each wait is one select with the deadline as a branch:
// a race of two tasks would cost two spawned tasks and, for the loser, a
// thrown cancellation at every login.
// `registry` is the one of the login task's runtime.
// kept alive by: the login task, which owns its parts and its runtime and awaits this call
runtime::Awaitable<Settle> wait_for_share_settle(const ForceEnterTaskParts& parts, registry::SessionRegistry& registry,
                                                 registry::SessionKey key, runtime::SteadyTime deadline) {
  using Reserved = std::optional<std::optional<registry::OutboundPermit>>;  // outer empty: too late
  using Reached = std::optional<bool>;                                       // empty: too late
  Settle outcome = Settle::Gone;
  auto found = registry::open_terminal_egress(registry, key);
  if (found && *found) {
    registry::TerminalEgress egress = std::move(**found);
    runtime::BoundedSender<registry::OutboundItem> queue = egress.queue;
    // A just-opened session's queue nearly always has a free slot: taking it
    // at once spares the wait. A free slot means no reserver is waiting (the
    // queue grants them every slot that frees), so nobody is passed over.
    Reserved reserved;
    auto free_slot = queue.try_reserve();
    if (free_slot) {
      reserved = Reserved(std::optional<registry::OutboundPermit>(registry::OutboundPermit(std::move(*free_slot))));
    } else if (free_slot.error() == runtime::QueueError::Closed) {
      reserved = Reserved(std::optional<registry::OutboundPermit>());
    } else {
      auto reserve = runtime::branch(
          queue.reserve_source(),
          [&](std::expected<runtime::SlotPermit<registry::OutboundItem>, runtime::QueueError> slot)
              -> std::optional<Reserved> {
            if (!slot) return Reserved(std::optional<registry::OutboundPermit>());
            return Reserved(std::optional<registry::OutboundPermit>(
                registry::OutboundPermit(std::move(*slot))));
          });
      auto late = runtime::branch(runtime::DeadlineSource(*parts.clock, deadline),
                                  [](std::monostate) -> std::optional<Reserved> { return Reserved(); });
      auto reserving = runtime::select(std::move(reserve), std::move(late));
      reserved = co_await std::move(reserving);
    }
    if (!reserved) {
      outcome = Settle::Late;
    } else if (*reserved) {
      auto [sender, receiver] = runtime::make_oneshot<std::monostate>();
      (void)registry::push_outbound(egress, registry::BarrierItem{std::move(sender)},
                                    registry::OutboundClass::Notice, std::move(**reserved));
      auto answer = runtime::branch(receiver.source(),
                                    [](std::expected<std::monostate, runtime::OneshotError> written)
                                        -> std::optional<Reached> { return Reached(written.has_value()); });
      auto expired = runtime::branch(runtime::DeadlineSource(*parts.clock, deadline),
                                     [](std::monostate) -> std::optional<Reached> { return Reached(); });
      auto waiting = runtime::select(std::move(answer), std::move(expired));
      Reached reached = co_await std::move(waiting);
      if (!reached) {
        outcome = Settle::Late;
      } else if (*reached) {
        outcome = Settle::Settled;
      }
    }
  }
  if (outcome == Settle::Settled && parts.shares) {
    const auto now = parts.clock->now();
    const auto limit = deadline > now ? deadline - now : runtime::SteadyTime::duration::zero();
    auto settling = parts.shares->settle(key, limit);
    auto failure = co_await std::move(settling);
    if (failure) {
      observability::write_event_line("BRELLIX_FORCE_ENTER_DEGRADED share-count-commit-failed error_id={}", *failure);
    }
  }
  co_return outcome;
}

// A session key as three integers, compared without a byte-wise
// comparison of the ids.
struct PackedKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const PackedKey&, const PackedKey&) = default;
};

PackedKey pack(const registry::SessionKey& key) {
  PackedKey packed;
  std::memcpy(&packed.high, key.session_id.bytes.data(), sizeof packed.high);
  std::memcpy(&packed.low, key.session_id.bytes.data() + sizeof packed.high, sizeof packed.low);
  packed.generation = key.generation;
  return packed;
}

std::uint64_t mix(const PackedKey& key) {
  std::uint64_t h = key.high ^ (key.low * 0x9e3779b97f4a7c15ULL) ^ (key.generation * 0xc2b2ae3d27d4eb4fULL);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

// The client sessions of one confinement pass with an open-addressing
// index by key: each pass looks up every member of every rule's channel,
// and a sorted search or a node-based map spent most of the pass on cache
// misses.
class SweepSessions {
 public:
  struct Session {
    PackedKey packed;
    registry::SessionKey key;
    registry::UserLevel level = 0;
  };

  explicit SweepSessions(const std::vector<registry::TerminalLevel>& listed) {
    sessions_.reserve(listed.size());
    for (const auto& session : listed) {
      // The console is never confined.
      if (session.level != registry::kLevelConsole) sessions_.push_back({pack(session.key), session.key, session.level});
    }
    std::size_t capacity = 16;
    while (capacity < sessions_.size() * 2) capacity <<= 1;
    slots_.assign(capacity, kEmpty);
    mask_ = capacity - 1;
    for (std::size_t at = 0; at < sessions_.size(); ++at) {
      std::size_t slot = mix(sessions_[at].packed) & mask_;
      while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
      slots_[slot] = static_cast<std::uint32_t>(at);
    }
  }

  const std::vector<Session>& all() const { return sessions_; }

  std::optional<std::size_t> index_of(const registry::SessionKey& key) const {
    const PackedKey wanted = pack(key);
    for (std::size_t slot = mix(wanted) & mask_; slots_[slot] != kEmpty; slot = (slot + 1) & mask_) {
      if (sessions_[slots_[slot]].packed == wanted) return slots_[slot];
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffff'ffff;
  std::vector<Session> sessions_;
  std::vector<std::uint32_t> slots_;  // indices into sessions_, kEmpty where free
  std::size_t mask_ = 0;
};

}  // namespace

namespace {

// kept alive by: `shared` and `owned`, which this task's frame holds
runtime::Awaitable<void> login_task(std::shared_ptr<const ForceEnterTaskParts> shared,
                                    std::shared_ptr<const features::CommandRuntime> owned, registry::SessionKey key,
                                    registry::OpenFlag live) {
  const ForceEnterTaskParts& parts = *shared;
  const features::ForceEnterState& state = parts.entry.force_enter;
  SettlingEnd settling(state, key);
  if (!owned) co_return;
  const features::CommandRuntime& runtime = *owned;
  bool waiting = true;
  while (waiting && live && live->load()) {
    auto deadline = state.deadlines ? features::read_force_enter_deadline(*state.deadlines, key) : std::nullopt;
    if (!deadline) break;
    if (parts.clock->now() >= *deadline) {
      observability::write_event_line("BRELLIX_FORCE_ENTER_DEGRADED share-settle-timeout");
      break;
    }
    auto wait = wait_for_share_settle(parts, *runtime.registry, key, *deadline);
    const Settle settled = co_await std::move(wait);
    // Late: share activity may have moved the deadline; look again.
    waiting = settled == Settle::Late;
  }
  // A settle that timed out or never ran still lets the spool go.
  if (parts.shares) parts.shares->resume(key);
  std::vector<std::string> held = settling.take();
  const auto settings = features::read_force_enter_settings(runtime);
  // Nothing to join (no rule on, no join held back): the session is not
  // looked up.
  const bool joins = !held.empty() || (settings.enabled && !settings.rules.empty());
  std::optional<registry::SessionSnapshot> session;
  if (joins && live && live->load() && runtime.registry) {
    auto found = runtime.registry->snapshot_session(key);
    if (found && *found) session = std::move(**found);
  }
  if (session) {
    const registry::UserLevel level = session->identity().level;
    if (level != registry::kLevelConsole && settings.enabled) {
      for (const auto& rule : settings.rules) {
        if (!rule_has_level(rule, level)) continue;
        auto join = features::join_channel_for_session(runtime, parts.entry, *session, rule.channel_name,
                                                       features::ChannelJoinOrigin::ForceEnter);
        (void)co_await std::move(join);
      }
    }
    for (auto& channel : held) {
      auto join = features::join_channel_for_session(runtime, parts.entry, *session, std::move(channel),
                                                     features::ChannelJoinOrigin::Client);
      (void)co_await std::move(join);
    }
  }
}

}  // namespace

runtime::Awaitable<void> force_enter_login_task(std::shared_ptr<const ForceEnterTaskParts> parts,
                                                std::shared_ptr<const features::CommandRuntime> runtime,
                                                registry::SessionKey key, registry::OpenFlag live) {
  return login_task(std::move(parts), std::move(runtime), key, std::move(live));
}

ForceEnterTaskSpawner::Lane& ForceEnterTaskSpawner::lane_for(boost::asio::io_context* context) {
  {
    std::shared_lock read(lanes_mutex_);
    for (auto& [owner, lane] : lanes_) {
      if (owner == context) return *lane;
    }
  }
  std::unique_lock write(lanes_mutex_);
  for (auto& [owner, lane] : lanes_) {
    if (owner == context) return *lane;
  }
  lanes_.emplace_back(context, std::make_unique<Lane>(context ? context->get_executor() : executor_));
  return *lanes_.back().second;
}

void ForceEnterTaskSpawner::spawn_force_enter_login_task(std::shared_ptr<const features::CommandRuntime> runtime,
                                                         registry::SessionKey key, features::DeadlineHandle,
                                                         registry::OpenFlag live) {
  // The task runs where the login ran, on the session's own worker: its
  // barrier through the session's queue and its joins then wake no other
  // thread, and the first worker, which accepts every connection, does not
  // carry every login's task as well.
  Lane& lane = lane_for(runtime::current_worker_context());
  std::lock_guard lock(lane.mutex);
  if (!runtime || stopped_.load(std::memory_order_acquire)) {
    (void)features::take_force_enter_deferred(parts_->entry.force_enter, key);
    return;
  }
  // Ended tasks are reaped here so that the set holds only running ones.
  while (lane.tasks.try_join_next()) {
  }
  lane.tasks.spawn(force_enter_login_task(parts_, std::move(runtime), key, std::move(live)));
}

runtime::Awaitable<void> ForceEnterTaskSpawner::stop() {
  stopped_.store(true, std::memory_order_release);
  std::vector<Lane*> lanes;
  {
    std::shared_lock read(lanes_mutex_);
    for (auto& entry : lanes_) lanes.push_back(entry.second.get());
  }
  // A spawn that holds a lane's mutex before this takes it has its task
  // cancelled with the others; one after it sees the flag. A lane made
  // after the list was read sees the flag too and never holds a task. Each
  // task ends its session's settling as it unwinds.
  for (Lane* lane : lanes) {
    std::lock_guard lock(lane->mutex);
    lane->tasks.cancel_all();
  }
  for (Lane* lane : lanes) co_await lane->tasks.join();
}

// The confinement sweep. It runs every second over every client terminal,
// so it reads only keys and levels from the registry, indexed by key, and
// marks each rule's members in place instead of copying them.
runtime::Awaitable<void> run_force_enter_sweep_pass(JobContext context, std::shared_ptr<ConfinementPending> pending) {
  const auto& runtime = context.runtime;
  const auto settings = features::read_force_enter_settings(runtime);
  const bool active = settings.enabled && settings.confinement_enabled && !settings.rules.empty() &&
                      runtime.registry && context.channel_entry.channels;
  std::vector<registry::TerminalLevel> listed;
  if (active) {
    if (auto live = registry::list_live_terminal_levels(*runtime.registry)) listed = std::move(*live);
  }
  const SweepSessions sessions(std::move(listed));
  const auto now = context.clock.get().now();
  {
    std::lock_guard lock(pending->mutex);
    std::erase_if(pending->until,
                  [&](const auto& entry) { return entry.second <= now || !sessions.index_of(entry.first); });
  }
  const std::vector<settings::ForceEnterRule> rules =
      sessions.all().empty() ? std::vector<settings::ForceEnterRule>{} : settings.rules;
  const channels::ChannelContext channel_context =
      context.channel_entry.channels ? context.channel_entry.channels->channel : channels::ChannelContext{};
  std::vector<std::uint8_t> in_channel;
  for (const auto& rule : rules) {
    // A rule that no level of an online session matches costs no lookup.
    if (std::none_of(sessions.all().begin(), sessions.all().end(),
                     [&rule](const auto& session) { return rule_has_level(rule, session.level); })) {
      continue;
    }
    const auto key = channels::membership_key(rule.channel_name);
    if (!key) continue;
    in_channel.assign(sessions.all().size(), 0);
    {
      auto locked = channel_context.registry->lock();
      if (!locked) continue;
      const auto found = (*locked)->channels.find(*key);
      // A channel that does not exist is left to the login's ordinary join.
      if (found == (*locked)->channels.end()) continue;
      for (const auto& member : found->second.members) {
        if (const auto at = sessions.index_of(member.session_key)) in_channel[*at] = 1;
      }
    }
    for (std::size_t at = 0; at < sessions.all().size(); ++at) {
      const auto& [packed, session_key, level] = sessions.all()[at];
      if (level > registry::kLevelElite || in_channel[at]) continue;
      if (!rule_has_level(rule, level)) continue;
      if (features::is_session_in_force_enter_set(context.channel_entry.force_enter, session_key)) continue;
      {
        std::lock_guard lock(pending->mutex);
        if (pending->until.contains(session_key)) continue;
      }
      // A login still placing its session is left to its own joins, as a
      // settling one is: a join now would be refused and hold the session
      // off for 30 s. The next pass looks again.
      if (!placed_in_channels(channel_context, session_key)) continue;
      auto snapshot = runtime.registry->snapshot_session(session_key);
      if (!snapshot || !*snapshot) continue;
      auto join = features::join_channel_for_session(runtime, context.channel_entry, std::move(**snapshot),
                                                     rule.channel_name, features::ChannelJoinOrigin::Confinement);
      (void)co_await std::move(join);
      auto joined = channels::is_session_in_channel(channel_context, rule.channel_name, session_key);
      if (!joined || !*joined) {
        std::lock_guard lock(pending->mutex);
        pending->until[session_key] = now + 30s;
      }
    }
  }
}

runtime::Awaitable<void> force_enter_sweep_job(JobContext context) {
  auto pending = std::make_shared<ConfinementPending>();
  runtime::Interval interval(context.clock.get(), std::chrono::seconds(1), runtime::MissedTicks::Delay);
  for (;;) {
    co_await interval.tick();
    auto pass = run_force_enter_sweep_pass(context, pending);
    co_await std::move(pass);
  }
}

}  // namespace brellix::background
