// Who asks for a transfer (a local terminal or a user of a linked server)
// and the checks other subsystems own that a transfer request passes: what
// the transfer brokering runs and what a relayed-message job carries to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "observability/activity.h"
#include "observability/operation_log.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "runtime/select.h"

namespace brellix::features {

struct TransferOrigin {
  enum class Kind : std::uint8_t { Local, Linked };
  Kind kind = Kind::Local;
  std::uint32_t route_id = 0;                        // Linked
  std::uint64_t generation = 0;                      // Linked
  std::optional<registry::SessionKey> return_route;  // Local: the sending terminal
  std::uint64_t level = 1;
  std::string nick;
  std::uint32_t address = 0;  // 0 when not known
  std::uint16_t data_port = 0;
  std::uint8_t link_speed = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool exempt = false;
  // The sending terminal's client-extension cookie (local senders only).
  std::optional<registry::AuthorizationCookie> extension;
};

struct RateAnswer {
  std::uint32_t verdict = 0;  // 0 go on, 1 drop, 2 or 3 block
  std::uint32_t ban_minutes = 0;
};

// The checks other subsystems own, installed by the runtime; an empty one
// never refuses. The two that read storage answer a task, which owns what
// it needs (the nick is its own copy).
struct TransferGates {
  // Local download kinds: true allows, false refuses, none when the
  // sender's channels cannot be listed.
  std::function<std::optional<bool>(const TransferOrigin&)> membership;
  // True: the user has not accepted the server's terms and consent blocks
  // transfers.
  std::function<runtime::Awaitable<bool>(std::string nick)> user_blocked_by_consent;
  // (shortage, credit) for a local download below Moderator, not exempt.
  std::function<runtime::Awaitable<std::pair<bool, std::int64_t>>(std::string nick)> points;
  // The request-rate limiter: nick, exempt, count.
  std::function<RateAnswer(std::string_view nick, bool exempt, bool count)> request_rate;
  // The request-rate limiter of guild requesters: peer, nick, count; true
  // allows. Absent: no limit.
  std::function<bool(std::string_view peer, std::string_view nick, bool count)> guild_request_rate;
  // The statistics' accepted-transfer counters: a transfer between two
  // local users counts as local, one across a link or a guild peer as
  // remote. Absent: nothing is counted.
  std::shared_ptr<observability::ActivityCounters> activity;
  observability::OperationRecorder operation_log;
  // The display name of level 0 as the operator has it now; empty: "Leech".
  std::function<std::string()> leech_display_name;
};

}  // namespace brellix::features
