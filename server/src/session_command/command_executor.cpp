#include "session_command/command_executor.h"

#include "observability/event_line.h"

namespace brellix::session_command {

void log_command_failure(SessionCommandKind kind, std::uint16_t message_type, std::string_view failure) {
  observability::write_event_line("BRELLIX_LISTENER_COMMAND_FAILED kind={} type={} error={}", kind_name(kind),
                                  message_type, failure);
}

}  // namespace brellix::session_command
