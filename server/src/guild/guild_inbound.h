// The listener's hand-off of inbound guild connections: the acceptor role
// of the handshake, the refusal, and the peer session in the connection's
// own task. Any thread; holds the guild service.
#pragma once

#include <memory>

#include "guild/guild_service.h"
#include "effects/command_runtime.h"
#include "listener/connection_context.h"

namespace brellix::guild {

std::shared_ptr<listener::GuildService> make_listener_guild(std::shared_ptr<GuildService> service);

}  // namespace brellix::guild

namespace brellix::guild {

// The privileged operations' view: the reserved name keywords, whether a
// guild peer reports a name, and the refresh of a local user on the peers.
std::shared_ptr<effects::GuildDirectory> make_guild_directory(std::shared_ptr<GuildService> service);

}  // namespace brellix::guild
