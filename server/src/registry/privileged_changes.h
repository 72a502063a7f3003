// Data-port and link-speed changes of a terminal, by its own user or by a
// privileged user. With a lifecycle sink installed the dispatchers do not
// change the terminal themselves: they hand the change to the link side as
// a lifecycle event, whose reader applies it with the writes below and
// answers on the one-shot reply; without a sink they apply it at once. The
// caller awaits the reply either way.
// Safe on any thread; the privileged-change lock serialises these
// dispatchers with registrations and commits on their way to the queue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "registry/link_user_record.h"
#include "registry/session_registry.h"
#include "runtime/oneshot.h"

namespace brellix::registry {

using DataPortResult = std::expected<DataPortChange, SessionRegistryError>;
using SpeedResult = std::expected<SpeedChangeOutcome, SessionRegistryError>;

// The terminal's own data port (only this terminal; nothing is published).
DataPortResult set_terminal_data_port(SessionRegistry& registry, const SessionKey& target, std::uint16_t port);
// An Admin or above changing the port of a terminal below it; every failed
// check is ReservationNotFound.
DataPortResult set_terminal_data_port_checked(SessionRegistry& registry, const SessionKey& actor,
                                              const SessionKey& target, std::uint16_t port);

RegistryResult<runtime::OneshotReceiver<DataPortResult>> request_data_port_change(
    SessionRegistry& registry, const std::optional<SessionKey>& actor, const SessionKey& target, std::uint16_t port,
    SharedSecret comment);
RegistryResult<runtime::OneshotReceiver<SpeedResult>> request_link_speed_change(SessionRegistry& registry,
                                                                                const std::optional<SessionKey>& actor,
                                                                                const SessionKey& target,
                                                                                std::uint8_t speed);

}  // namespace brellix::registry
