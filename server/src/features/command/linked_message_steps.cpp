#include "features/command/linked_message_steps.h"

#include <string>
#include <utility>

#include "observability/event_line.h"

namespace brellix::features {

void write_line(std::string_view line) { observability::write_event_line(std::string(line)); }

runtime::Awaitable<std::optional<std::uint8_t>> query_link_session_dialect(LinkedContext context,
                                                                           std::uint64_t generation) {
  auto querying = context->links->session_dialect(generation);
  co_return co_await std::move(querying);
}

registry::RemoteUserTable& linked_remote_users(const LinkedContext& context) {
  return context->runtime.egress->remote_users();
}

}  // namespace brellix::features
