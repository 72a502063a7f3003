// Pieces of a completed or refused login that the registered login calls:
// the login acknowledgement, the replacement of a private client address by
// the server's global IPv4 address with its notice, event line and
// operation event, and the operator's records of a refused unregistered
// login.
// Plain functions except the observation, which runs in the login's command
// task and hands the audit record over on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/server_identity.h"
#include "observability/audit.h"
#include "observability/operation_log.h"
#include "protocol/shared_bytes.h"
#include "registry/peer_address.h"
#include "registry/session_registry.h"
#include "registry/unregistered_notice.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

enum class Local2GlobalKind : std::uint8_t { NotApplicable, Replaced, Unresolved };

struct Local2GlobalOutcome {
  Local2GlobalKind kind = Local2GlobalKind::NotApplicable;
  // IPv4 for an IPv4-mapped client.
  registry::PeerAddress client;
  std::uint32_t global = 0;  // first octet highest; Replaced only

  registry::PeerAddress global_address() const;
};

// Private, loopback, link-local and unspecified addresses (an IPv4-mapped
// address by its IPv4 rule).
bool is_local_client_address(const registry::PeerAddress& address);

// `settings_word`: the configured global IPv4 address in the low 32 bits
// (0: none), bit 32 the moderator-only switch. `detected`: the detected
// external IPv4 address (0: unknown), used when none is configured.
Local2GlobalOutcome classify_local2global(std::uint64_t settings_word, std::uint32_t detected,
                                          const registry::PeerAddress& client, registry::UserLevel level);

// The report of a Replaced or Unresolved outcome (none for NotApplicable),
// for a caller that writes its event line together with lines of its own:
// the texts, each address written once, and then the operation event.
struct Local2GlobalReport {
  std::string line;  // the event line, without its line feed
  std::string_view event_name;
  std::string from;
  std::optional<std::string> to;  // Replaced only
};
std::optional<Local2GlobalReport> describe_local2global_resolution(std::string_view user,
                                                                   const Local2GlobalOutcome& outcome);
void record_local2global_resolution(const observability::OperationRecorder& log, std::string_view user,
                                    const Local2GlobalReport& report);

// "local2global: Your IP Address converted from:{from} to:{to}" as a MOTD line
// (621).
std::expected<protocol::SharedBytes, std::string> build_local2global_notice(const features::CommandRuntime& runtime,
                                                                            const Local2GlobalOutcome& outcome,
                                                                            protocol::Encoding encoding);

// Key 108 in the server's protocol language: the observation's reason.
std::string unregistered_login_reason(const features::CommandRuntime& runtime);

// Where a refused unregistered login is recorded. A missing audit writer
// counts as a closed audit queue; the hand-over needs the pool, without one
// it counts as closed too.
struct LoginObservationHub {
  observability::OperationRecorder operation_log;
  std::shared_ptr<observability::AuditWriter> audit;
  runtime::BlockingPool* pool = nullptr;
};

// Hands the audit record over (without waiting for room in its queue; then
// at most the writer's acknowledgement wait), then queues the operation
// event carrying the hand-over's outcome; the answer is the operation log's.
runtime::Awaitable<observability::OperationQueueResult> record_unregistered_login_observation(
    registry::LoginObservation observation, LoginObservationHub hub);

}  // namespace brellix::features
