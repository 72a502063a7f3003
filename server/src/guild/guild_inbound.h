// The listener's hand-off of inbound guild connections: the acceptor role
// of the handshake, the refusal, and the peer session in the connection's
// own task. Any thread; holds the guild service.
#pragma once

#include <memory>

#include "guild/guild_service.h"
#include "listener/connection_context.h"

namespace brellix::guild {

std::shared_ptr<listener::GuildService> make_listener_guild(std::shared_ptr<GuildService> service);

}  // namespace brellix::guild

