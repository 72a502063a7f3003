#include "observability/session_lines.h"

#include <fmt/format.h>

#include <charconv>
#include <type_traits>

#include "observability/event_line.h"

namespace brellix::observability {
namespace {

// The count in decimal, or "-" without one.
template <typename T>
  requires std::is_unsigned_v<T>
std::string or_dash(const std::optional<T>& value) {
  if (!value) return std::string("-");
  char digits[24];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, *value).ptr);
}

}  // namespace

std::string format_session_end_line(const SessionEndRecord& r) {
  std::string line = fmt::format(
      "BRELLIX_SESSION_END user={} ip={} peer_port={} local_port={} connected_seconds={} "
      "last_received_message_type={} last_received_ago_ms={} last_sent_message_type={} last_sent_ago_ms={} "
      "last_sent_payload_bytes={} last_pong_ago_ms={}",
      client_text(r.user), r.ip, r.peer_port, or_dash(r.local_port), or_dash(r.connected_seconds), r.last_received_message_type,
      or_dash(r.last_received_ago_ms), r.last_sent_message_type, or_dash(r.last_sent_ago_ms),
      r.last_sent_payload_bytes, or_dash(r.last_pong_ago_ms));
  if (r.new_peer_port || r.new_local_port) {
    line += fmt::format(" new_peer_port={} new_local_port={}", or_dash(r.new_peer_port), or_dash(r.new_local_port));
  }
  line += " end=";
  line += r.end_reason;
  return line;
}

void log_session_end(const SessionEndRecord& record, bool enabled) {
  if (!enabled) return;
  try {
    write_event_line(format_session_end_line(record));
  } catch (...) {
    // Formatting failed: the line is lost, the caller is not disturbed.
  }
}

std::string format_login_endpoint_event(std::string_view display, std::uint16_t peer_port, std::uint16_t local_port,
                                        std::string_view client, std::uint32_t link_speed, std::uint16_t data_port,
                                        std::optional<std::string_view> result) {
  // Every login writes this line: it is put together by appends, without a
  // format string to parse.
  const auto number = [](std::string& out, std::uint32_t value) {
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  const std::string shown_client = bounded_client_text(client);
  std::string line;
  line.reserve(120 + display.size() + shown_client.size() + (result ? result->size() : 0));
  line.append("BRELLIX_LOGIN_ENDPOINT ").append(display).append(" peer_port=");
  number(line, peer_port);
  line.append(" local_port=");
  number(line, local_port);
  line.append(" client=").append(shown_client).append(" link_speed=");
  number(line, link_speed);
  line.append(" data_port=");
  number(line, data_port);
  if (result) {
    line += " result=";
    line += *result;
  }
  return line;
}

}  // namespace brellix::observability
