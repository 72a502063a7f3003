// The records that every privileged operation on users takes and returns,
// whoever calls it (a session's command, the operator console, the
// administration API, a linked server): the command with its actor, the
// outcome.
// Plain values, moved between tasks; the relay is called from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/linked_servers_port.h"
#include "protocol/frame.h"
#include "registry/remote_users.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// A local session (by its key), or not a local session: the console, the
// administration API or a user of a linked server.
struct CommandActor {
  std::optional<registry::SessionKey> session;

  static CommandActor local(const registry::SessionKey& key) { return CommandActor{key}; }
  static CommandActor remote() { return CommandActor{}; }
  bool is_local() const { return session.has_value(); }
};

// Failed ends the command without an answer (the session engine then ends
// the session); StorageFailed is a store that could not take the change:
// nothing changed, the actor is told so in `replies` and the session goes on.
enum class OutcomeCode : std::uint8_t { Completed = 0, Refused = 1, Failed = 2, StorageFailed = 3 };

// At most one reply frame for the actor, and what became of the command.
struct PrivilegedOutcome {
  registry::EncodedFrames replies;
  OutcomeCode code = OutcomeCode::Completed;

  static PrivilegedOutcome completed() { return {}; }
  static PrivilegedOutcome failed() { return {{}, OutcomeCode::Failed}; }
};

// Who a server text appears to come from: a service pseudo-user in a
// private message, or "Server" in a channel.
enum class ServiceNick : std::uint8_t { OperServ = 0, NickServ = 1, ChanServ = 2, MsgServ = 3 };
struct ChannelSource {
  std::string channel;  // text, encoded per recipient
};
using ServerTextSource = std::variant<ServiceNick, ChannelSource>;

std::string_view service_nick(ServiceNick nick);

struct PrivilegedCommand {
  CommandRuntime runtime;
  CommandActor actor;
  std::string actor_name;
  registry::UserLevel actor_level = 0;
  // A user of a linked server: the link that must still own it.
  std::optional<registry::OwningLink> actor_origin;
  // The command's message; each operation parses the type it takes.
  std::optional<protocol::Message> message;
  // What a relaying operation hands the linked servers in place of the
  // message's whole payload (NickServ's register passes its own arguments).
  std::optional<protocol::SharedBytes> relayed_payload;
  std::optional<ServerTextSource> reply_source;
  // The actor's payloads are UTF-8 instead of CP932.
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};

// The failure of an administration operation on users and bans; success is
// the absence of an error.
enum class AdminActionError : std::uint8_t { Unavailable = 0, NotFound = 2, Rejected = 3, Exists = 4 };

// Completed: success; refused: Rejected; failed or storage failed: Unavailable.
std::expected<void, AdminActionError> admin_result_of(const PrivilegedOutcome& outcome);

}  // namespace brellix::features
