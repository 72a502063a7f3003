// TCP keepalive on the socket of an outbound link: the configured idle time
// and probe interval, the same settings the listeners give accepted sockets.
// Used by the link supervisor once the connection to a linked server is
// open. Threads: works on a socket its caller holds exclusively.
#pragma once

#include "listener/sockets.h"
#include "settings/tuning_documents.h"

namespace brellix::links {

// Turns keepalive on with `keepalive`'s idle time and interval (whole
// seconds). A refusal is written as "BRELLIX_LINK_KEEPALIVE_DEGRADED error="
// and the error text, and the link goes on without it.
void apply_link_keepalive(listener::Socket& socket, const settings::TcpKeepaliveSettings& keepalive);

}  // namespace brellix::links
