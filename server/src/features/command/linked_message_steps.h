// What every rule of a relayed-message job shares: the shared context, the
// event lines, the dialect of the delivering link session and the
// remote-user table. The jobs' own steps, one per family of messages, are
// declared by the features they belong to; the link dispatch awaits exactly
// one of them, which takes the shared context and its message by value and
// ends with the job's outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "features/command/linked_message_context.h"
#include "features/command/linked_servers_port.h"
#include "protocol/frame.h"
#include "registry/remote_users.h"
#include "runtime/select.h"

namespace brellix::features {

using LinkedContext = std::shared_ptr<const RelayedContext>;

// One "BRELLIX_..." or "OPENNAP_..." event line.
void write_line(std::string_view line);

// The dialect byte of the link session of `generation`; none when no link
// runtime runs or no session has that generation.
runtime::Awaitable<std::optional<std::uint8_t>> query_link_session_dialect(LinkedContext context,
                                                                           std::uint64_t generation);

// The users of linked servers as this server knows them.
registry::RemoteUserTable& linked_remote_users(const LinkedContext& context);

}  // namespace brellix::features
