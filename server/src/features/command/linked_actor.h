// The check that names the user of a linked server who acted: the payload's
// first word, decoded strictly, must name a user of the remote-user table,
// spelt byte for byte as recorded and owned by the very link (route id and
// session generation) that delivered the message; the command type may
// require a level. Every relayed command that carries an actor goes through
// it; each caller maps the answer to its own outcome.
// Pure apart from the one table lookup, which locks inside; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/linked_servers_port.h"
#include "protocol/frame.h"
#include "registry/remote_users.h"

namespace brellix::features {

enum class RemoteActorError : std::uint8_t {
  InvalidPayload = 0,
  InvalidSenderEncoding = 1,
  InvalidTextEncoding = 2,
  DirectoryUnavailable = 3,
  UnknownSender = 4,
  SpellingMismatch = 5,
  RouteMismatch = 6,
  InsufficientLevel = 7,
};

// The error_id of event lines: "invalid-payload", "invalid-sender-encoding",
// "invalid-text-encoding", "remote-directory-unavailable", "unknown-sender",
// "sender-spelling-mismatch", "sender-route-mismatch", "insufficient-level".
std::string_view describe(RemoteActorError error);

// The outcome a command of a remote operator ends with for each error.
LinkHandlerOutcome operator_outcome(RemoteActorError error);

struct RemoteActor {
  registry::RemoteUserRecord record;  // the snapshot taken by the check
  std::string name;                   // as the message spells it
  std::size_t rest_offset = 0;        // the payload after the first space

  std::uint64_t level() const { return record.level; }
  registry::OwningLink owning_link() const { return record.owning_link(); }
  bool cloaked() const { return (record.flags & 2) != 0; }
};

struct ActorRules {
  // The rest after the first space must hold a byte and decode.
  bool rest_required = true;
  // Checked after the ownership; none: no level is asked.
  std::optional<std::uint64_t> minimum_level;
};

// The level that a relayed operator command of `type` asks for: 2 for 606,
// 610, 611, 622, 623, 625, 627, 652, 8124 and 10200; 3 for 613, 628 and 753;
// 0 for 701 and 10203; none for every other type (the check then fails as
// an invalid payload).
std::optional<std::uint64_t> operator_command_level(std::uint16_t type);

std::expected<RemoteActor, RemoteActorError> check_remote_actor(registry::RemoteUserTable& remote_users,
                                                               const LinkMessageOrigin& origin,
                                                               const protocol::Message& message, ActorRules rules);

// The gate of the operator commands that linked servers forward: the check
// with the rest required and the level of `operator_command_level`.
std::expected<RemoteActor, RemoteActorError> resolve_remote_actor(registry::RemoteUserTable& remote_users,
                                                                 const LinkMessageOrigin& origin,
                                                                 const protocol::Message& message);

// The payload after the actor word, as a message of the same type.
protocol::Message rest_message(const protocol::Message& message, const RemoteActor& actor);

}  // namespace brellix::features
