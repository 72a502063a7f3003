// Server control, ping and statistics messages: the operator's link commands
// (10100 connect, 10101 disconnect, 10110 kill, 10111 remove), the server
// ping (750), the link ping (10120), the statistics lines (214, 10115), the
// client-software list (10118), the fixed answers to 215 and 10123, and a
// group of operator commands whose whole payload goes to the command
// executor (810, 8105 to 8107, 8122, 8123, 8126 to 8128).
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

enum class ServerControlKind : std::uint8_t {
  Connect = 0,       // 10100
  Disconnect = 1,    // 10101
  KillServer = 2,    // 10110
  RemoveServer = 3,  // 10111
};
struct ServerControlCommand {
  ServerControlKind kind = ServerControlKind::Connect;
  SharedBytes server;
};
// 10100 takes the first field; the other three take the whole payload with
// surrounding whitespace trimmed (quotes and inner spaces kept).
ParseOutcome<ServerControlCommand> parse_server_control(const Message& message);

// 750 from a client: the server name, the first field.
ParseOutcome<SharedBytes> parse_server_ping(const Message& message);
// 750 to a client: the caller's text.
std::expected<SharedBytes, FrameError> encode_server_ping_frame(std::string_view text,
                                                                std::size_t max_payload);

// 10120 between servers: a ping number, the sender's 32-bit millisecond clock
// and, for a ping of all servers, two texts (the second may be empty).
struct PingallPart {
  SharedBytes first;
  SharedBytes second;
};
struct LinkPing {
  std::int64_t ping_number = 0;
  std::uint32_t send_time = 0;
  std::optional<PingallPart> pingall;
};
ParseOutcome<LinkPing> parse_10120(const Message& message);
// Nothing when either value is 0.
std::optional<Message> encode_10120_message(std::uint64_t ping_number, std::uint32_t send_time);

// 214: users, files and the shared size in GiB (truncated toward zero).
std::expected<SharedBytes, FrameError> encode_214_frame(std::int32_t users, std::int32_t files,
                                                        std::int64_t size_bytes,
                                                        std::size_t max_payload);

// The empty 217 answer to a 215, and the "0 0 0 0 0" 10124 answer to a
// 10123; nothing for any other type.
std::optional<std::expected<SharedBytes, FrameError>> reply_215_with_217(const Message& message,
                                                                          std::size_t max_payload);
std::optional<std::expected<SharedBytes, FrameError>> reply_10123_with_10124(
    const Message& message, std::size_t max_payload);

// The fifteen statistics values of a 10115 line, in the order they are
// written. As the command executor fills them: value3 and value4 are the user
// and file counts, value5 the shared size in GiB, value8 the running time in
// seconds, value9 always 0, value11 and value12 byte rates in KiB/s and
// value13 an event rate per second (each over the last minute); the other
// counters are the executor's choice.
struct ServerStatsRecord {
  std::uint64_t value1 = 0;
  std::uint64_t value2 = 0;
  std::int32_t value3 = 0;
  std::int32_t value4 = 0;
  std::int64_t value5 = 0;
  std::uint64_t value6 = 0;
  std::uint64_t value7 = 0;
  std::uint64_t value8 = 0;
  std::uint64_t value9 = 0;
  std::uint64_t value10 = 0;
  double value11 = 0;
  double value12 = 0;
  double value13 = 0;
  std::uint64_t value14 = 0;
  std::uint64_t value15 = 0;
};
// Sixteen items joined by single spaces: the values (11 to 13 with exactly
// two decimals) and a final 0.
std::string format_10115_text(const ServerStatsRecord& record);
std::expected<SharedBytes, FrameError> encode_10115_frame(const ServerStatsRecord& record,
                                                          std::size_t max_payload);

// 10118: one client-software entry (the name written as a listing field and
// its count), and the empty frame that ends the list.
std::expected<SharedBytes, FrameError> encode_10118_frame(std::string_view software,
                                                          std::uint64_t count,
                                                          std::size_t max_payload);
std::expected<SharedBytes, FrameError> encode_empty_10118_frame(std::size_t max_payload);

// Operator commands read by the executor: the whole payload, never malformed.
ParseOutcome<SharedBytes> parse_810(const Message& message);
struct TypedPayload {
  std::uint16_t message_type = 0;  // 8105, 8106 or 8107
  SharedBytes payload;
};
ParseOutcome<TypedPayload> parse_8105_8107(const Message& message);
ParseOutcome<SharedBytes> parse_8122(const Message& message);
ParseOutcome<SharedBytes> parse_8123(const Message& message);
ParseOutcome<SharedBytes> parse_8126(const Message& message);
ParseOutcome<SharedBytes> parse_8127(const Message& message);
ParseOutcome<SharedBytes> parse_8128(const Message& message);

}  // namespace brellix::protocol
