#include "registry/privileged_changes.h"

#include "registry/link_users.h"
#include "registry/registry_impl.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> fail(SessionRegistryError error) { return std::unexpected(error); }

TerminalEntry* live_terminal(GuardedState& state, const SessionKey& key) {
  auto* entry = find_terminal_by_key(state, key);
  return entry && entry->committed() && !entry->closing ? entry : nullptr;
}

DataPortResult write_port(GuardedState& state, TerminalEntry& entry, std::uint16_t port) {
  auto& identity = entry.state->identity();
  if (identity.data_port == port) return DataPortChange{false, {}};
  identity.data_port = port;
  ++state.current_version;
  return DataPortChange{true, identity.nick.str()};
}

// Takes one lifecycle slot when a sink is installed; LifecycleBackpressure
// when it has none free.
RegistryResult<std::optional<LifecyclePermit>> reserve_event(SessionRegistry::Impl& impl, bool& sink_installed) {
  auto sink = impl.lifecycle_sink.lock();
  if (!sink) return fail(SessionRegistryError::LockPoisoned);
  sink_installed = static_cast<bool>(**sink);
  if (!sink_installed) return std::optional<LifecyclePermit>();
  auto permit = (**sink)->try_reserve();
  if (!permit) return fail(SessionRegistryError::LifecycleBackpressure);
  return permit;
}

// Hands the change to the lifecycle sink when one is installed, so that it
// applies in order with the other lifecycle events; otherwise applies it now.
// The privileged-change lock is held throughout.
template <typename Result, typename MakeEvent, typename ApplyNow>
RegistryResult<runtime::OneshotReceiver<Result>> request_change(SessionRegistry& registry, MakeEvent make_event,
                                                                ApplyNow apply_now) {
  auto& impl = registry.impl();
  auto privileged = impl.privileged_change_lock.lock();
  if (!privileged) return fail(SessionRegistryError::LockPoisoned);
  bool sink_installed = false;
  auto permit = reserve_event(impl, sink_installed);
  if (!permit) return std::unexpected(permit.error());
  auto [sender, receiver] = runtime::make_oneshot<Result>();
  if (*permit) {
    auto reply = std::make_shared<runtime::OneshotSender<Result>>(std::move(sender));
    auto sent = impl.send_lifecycle_event_in_order(std::move(**permit), make_event(std::move(reply)));
    if (!sent) return std::unexpected(sent.error());
  } else {
    (void)sender.send(apply_now());
  }
  return std::move(receiver);
}

}  // namespace

DataPortResult set_terminal_data_port(SessionRegistry& registry, const SessionKey& target, std::uint16_t port) {
  auto locked = registry.impl().state.lock();
  if (!locked) return fail(SessionRegistryError::LockPoisoned);
  auto* entry = live_terminal(**locked, target);
  if (!entry) return fail(SessionRegistryError::ReservationNotFound);
  return write_port(**locked, *entry, port);
}

DataPortResult set_terminal_data_port_checked(SessionRegistry& registry, const SessionKey& actor,
                                              const SessionKey& target, std::uint16_t port) {
  auto locked = registry.impl().state.lock();
  if (!locked) return fail(SessionRegistryError::LockPoisoned);
  auto* acting = live_terminal(**locked, actor);
  auto* entry = live_terminal(**locked, target);
  if (!acting || acting->state->identity().level < kLevelAdmin || !entry ||
      entry->state->identity().level >= acting->state->identity().level) {
    return fail(SessionRegistryError::ReservationNotFound);
  }
  return write_port(**locked, *entry, port);
}

RegistryResult<runtime::OneshotReceiver<DataPortResult>> request_data_port_change(
    SessionRegistry& registry, const std::optional<SessionKey>& actor, const SessionKey& target, std::uint16_t port,
    SharedSecret comment) {
  return request_change<DataPortResult>(
      registry,
      [&](std::shared_ptr<runtime::OneshotSender<DataPortResult>> reply) {
        return DataPortChangeEvent{actor, target, port, std::move(comment), std::move(reply)};
      },
      [&] {
        return actor ? set_terminal_data_port_checked(registry, *actor, target, port)
                     : set_terminal_data_port(registry, target, port);
      });
}

RegistryResult<runtime::OneshotReceiver<SpeedResult>> request_link_speed_change(SessionRegistry& registry,
                                                                                const std::optional<SessionKey>& actor,
                                                                                const SessionKey& target,
                                                                                std::uint8_t speed) {
  return request_change<SpeedResult>(
      registry,
      [&](std::shared_ptr<runtime::OneshotSender<SpeedResult>> reply) {
        return LinkSpeedChangeEvent{actor, target, speed, std::move(reply)};
      },
      [&] {
        return actor ? set_target_speed(registry, *actor, target, speed) : set_terminal_speed(registry, target, speed);
      });
}

}  // namespace brellix::registry
