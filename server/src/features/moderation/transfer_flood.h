// Transfer-flood protection: when the transfer-request limiter answers
// "leech" or "ban" for a user's download or queue requests, the flooder is
// demoted to Leech (server-initiated, staying connected), or banned by name
// for the configured minutes and disconnected on every terminal, with the
// SBAN operators' notice and the relayed timed ban (8022); its IPv4
// addresses are remembered for the reconnect cooldown, ban or no ban.
// One command task; the terminal lists are snapshots, the ban check and
// insert one immediate transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "protocol/shared_bytes.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

enum class TransferLimitAnswer : std::uint8_t { Allow = 0, Block = 1, Leech = 2, Ban = 3 };
enum class TransferFloodKind : std::uint8_t { Download = 0, Queue = 1 };

struct TransferFloodRequest {
  TransferLimitAnswer answer = TransferLimitAnswer::Allow;
  std::uint32_t ban_minutes = 0;
  std::string username;
  TransferFloodKind kind = TransferFloodKind::Download;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};

// The reply for the requesting session: only a Leech answer gives one (the
// demotion notice as an error frame, 404).
runtime::Awaitable<std::optional<protocol::SharedBytes>> handle_transfer_flood(features::CommandRuntime runtime,
                                                                              TransferFloodRequest request);

}  // namespace brellix::features
