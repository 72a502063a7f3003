// The session-end and login-endpoint event lines of the listener and the
// session engine. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::observability {

// One closed session. Unknown values are written as "-".
struct SessionEndRecord {
  std::string user;
  std::string ip;
  std::uint16_t peer_port = 0;
  std::optional<std::uint16_t> local_port;
  std::optional<std::uint64_t> connected_seconds;
  std::string last_received_message_type = "-";
  std::optional<std::uint64_t> last_received_ago_ms;
  std::string last_sent_message_type = "-";
  std::optional<std::uint64_t> last_sent_ago_ms;
  std::uint64_t last_sent_payload_bytes = 0;
  std::optional<std::uint64_t> last_pong_ago_ms;
  // A ghost kill names the connection that took the session over.
  std::optional<std::uint16_t> new_peer_port;
  std::optional<std::uint16_t> new_local_port;
  std::string end_reason;  // the close reason's name: PeerClosed, Shutdown, ...
};

std::string format_session_end_line(const SessionEndRecord& record);

// Writes the BRELLIX_SESSION_END line unless session-end lines are off.
void log_session_end(const SessionEndRecord& record, bool enabled = true);

// "BRELLIX_LOGIN_ENDPOINT user=<user> ip=<ip> peer_port=.. local_port=..
// client=.. link_speed=.. data_port=..", then " result=<word>" when given;
// the user and the client as event lines show a client's text. The string
// has room for `room_after` more bytes (the caller's line feed, or lines
// of its own written with it).
std::string format_login_endpoint_event(std::string_view user, std::string_view ip, std::uint16_t peer_port,
                                        std::uint16_t local_port, std::string_view client, std::uint32_t link_speed,
                                        std::uint16_t data_port, std::optional<std::string_view> result,
                                        std::size_t room_after = 1);

}  // namespace brellix::observability
