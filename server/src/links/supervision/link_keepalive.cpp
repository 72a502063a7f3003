#include "links/supervision/link_keepalive.h"

#include "observability/event_line.h"

namespace brellix::links {

void apply_link_keepalive(listener::Socket& socket, const settings::TcpKeepaliveSettings& keepalive) {
  if (auto error = listener::apply_keepalive(socket, keepalive)) {
    observability::write_event_line("BRELLIX_LINK_KEEPALIVE_DEGRADED error={}", error.message());
  }
}

}  // namespace brellix::links
