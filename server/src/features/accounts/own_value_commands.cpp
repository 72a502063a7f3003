#include <optional>
#include <utility>

#include "features/command/user_commands.h"
#include "observability/event_line.h"
#include "registry/privileged_changes.h"
#include "registry/secret_bytes.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// Both commands answer an empty list whatever happens; a failure is an event
// line. No snapshot: an absent session is an error of the change itself.
template <typename Result>
runtime::Awaitable<void> await_change(registry::RegistryResult<runtime::OneshotReceiver<Result>> requested,
                                      std::string_view prefix) {
  if (!requested) {
    observability::write_event_line("{} lifecycle-backpressure", prefix);
    co_return;
  }
  auto answer = co_await requested->receive();
  if (!answer || !*answer) observability::write_event_line("{} lifecycle", prefix);
}

}  // namespace

CommandResult run_own_speed_change(Execution execution, SessionCommand command) {
  const auto* speed = command.parsed ? std::get_if<std::uint32_t>(&*command.parsed) : nullptr;
  if (command.session && speed && *speed <= 10 && execution.runtime.registry) {
    auto requested = registry::request_link_speed_change(*execution.runtime.registry, std::nullopt, *command.session,
                                                         static_cast<std::uint8_t>(*speed));
    auto wait = await_change(std::move(requested), "BRELLIX_SPEED_CHANGE_DEGRADED");
    co_await std::move(wait);
  }
  co_return session_command::FrameList{};
}

CommandResult run_own_data_port_change(Execution execution, SessionCommand command) {
  const auto* change = command.parsed ? std::get_if<protocol::DataPortChange>(&*command.parsed) : nullptr;
  if (command.session && change && execution.runtime.registry) {
    auto requested = registry::request_data_port_change(*execution.runtime.registry, std::nullopt, *command.session,
                                                        change->port, registry::make_secret(""));
    auto wait = await_change(std::move(requested), "BRELLIX_DATA_PORT_CHANGE_DEGRADED");
    co_await std::move(wait);
  }
  co_return session_command::FrameList{};
}

}  // namespace brellix::features
