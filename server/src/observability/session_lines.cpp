#include "observability/session_lines.h"

#include <charconv>
#include <optional>
#include <string>
#include <type_traits>

#include "observability/event_line.h"

namespace brellix::observability {
namespace {

// Appends the count in decimal.
template <typename T>
  requires std::is_unsigned_v<T>
void append_number(std::string& out, T value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Appends the count in decimal, or "-" without one.
template <typename T>
  requires std::is_unsigned_v<T>
void append_or_dash(std::string& out, const std::optional<T>& value) {
  if (value) {
    append_number(out, *value);
  } else {
    out.push_back('-');
  }
}

}  // namespace

std::string format_session_end_line(const SessionEndRecord& r) {
  // Every session's end writes this line: it is put together by appends
  // into one buffer, without a format string to parse.
  std::string line;
  // Room for the line feed the writer puts after it, too: see log_session_end.
  line.reserve(320 + client_text_head(r.user).size() + r.ip.size() + r.last_received_message_type.size() +
               r.last_sent_message_type.size() + r.end_reason.size());
  line.append("BRELLIX_SESSION_END user=");
  append_bounded_client_text(line, r.user);
  line.append(" ip=").append(r.ip).append(" peer_port=");
  append_number(line, r.peer_port);
  line.append(" local_port=");
  append_or_dash(line, r.local_port);
  line.append(" connected_seconds=");
  append_or_dash(line, r.connected_seconds);
  line.append(" last_received_message_type=").append(r.last_received_message_type).append(" last_received_ago_ms=");
  append_or_dash(line, r.last_received_ago_ms);
  line.append(" last_sent_message_type=").append(r.last_sent_message_type).append(" last_sent_ago_ms=");
  append_or_dash(line, r.last_sent_ago_ms);
  line.append(" last_sent_payload_bytes=");
  append_number(line, r.last_sent_payload_bytes);
  line.append(" last_pong_ago_ms=");
  append_or_dash(line, r.last_pong_ago_ms);
  if (r.new_peer_port || r.new_local_port) {
    line.append(" new_peer_port=");
    append_or_dash(line, r.new_peer_port);
    line.append(" new_local_port=");
    append_or_dash(line, r.new_local_port);
  }
  line.append(" end=").append(r.end_reason);
  return line;
}

void log_session_end(const SessionEndRecord& record, bool enabled) {
  if (!enabled) return;
  try {
    // Ended here, in the room the line was built with, the line is written
    // as it is rather than copied to add its line feed.
    std::string line = format_session_end_line(record);
    line.push_back('\n');
    write_event_line(line);
  } catch (...) {
    // Formatting failed: the line is lost, the caller is not disturbed.
  }
}

std::string format_login_endpoint_event(std::string_view user, std::string_view ip, std::uint16_t peer_port,
                                        std::uint16_t local_port, std::string_view client, std::uint32_t link_speed,
                                        std::uint16_t data_port, std::optional<std::string_view> result,
                                        std::size_t room_after) {
  // Every login writes this line: it is put together by appends, without a
  // format string to parse.
  const auto number = [](std::string& out, std::uint32_t value) {
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  std::string line;
  // One allocation: the fixed parts, the numbers and two cut marks fit in
  // 144 bytes.
  line.reserve(144 + client_text_head(user).size() + ip.size() + client_text_head(client).size() +
               (result ? result->size() : 0) + room_after);
  line.append("BRELLIX_LOGIN_ENDPOINT user=");
  append_bounded_client_text(line, user);
  line.append(" ip=").append(ip).append(" peer_port=");
  number(line, peer_port);
  line.append(" local_port=");
  number(line, local_port);
  line.append(" client=");
  append_bounded_client_text(line, client);
  line.append(" link_speed=");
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
