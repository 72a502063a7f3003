// Own-account changes and user information: the link-speed, password and
// data-port changes a client makes to its own account (700, 701, 703), the
// whois and whowas requests (603, 10121) and the replies built for them (604,
// 605, 10121), the link-speed reply (601), the hotlist acknowledgements (301,
// 302) and the empty answers of types 8 and 9.
//
// Also the link form shared by relayed user commands: a linked server relays a
// user's command under the same type with the user's nick and one space in
// front of the client's payload.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/field_join.h"  // encode_empty_typed_frame for the answers of types 8 and 9
#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// A command relayed by a linked server: the acting user's nick and the inner
// payload parsed as the same message type.
template <typename T>
struct LinkedCommand {
  SharedBytes sender;
  T value;
};

// The first-space link form: the non-empty sender before the payload's first
// space and the inner message (same type) after it, possibly empty. Nothing
// for another type, no space, or a space at offset 0.
struct LinkedSplit {
  SharedBytes sender;
  Message inner;
};
std::optional<LinkedSplit> split_linked_sender(const Message& message,
                                               std::uint16_t expected_type);

// 700: the whole payload as an integer literal (hexadecimal forms accepted),
// 0 to 10.
ParseOutcome<std::uint32_t> parse_700(const Message& message);

// 701: the new password, the first field.
ParseOutcome<SharedBytes> parse_701(const Message& message);
std::optional<LinkedCommand<SharedBytes>> parse_linked_701(const Message& message);

// 703: the whole payload as a 16-bit literal.
struct DataPortChange {
  std::uint16_t port = 0;
  Message message;
};
ParseOutcome<DataPortChange> parse_703(const Message& message);
std::optional<LinkedCommand<std::uint16_t>> parse_linked_703(const Message& message);
// The link form of a data-port change: nothing unless the nick is non-empty
// without a space and the port text reads as a 16-bit literal; the port text
// is written exactly as given.
std::optional<Message> encode_703_message(std::string_view nick, std::string_view port_text);

// 603 (whois) and 10121 (whowas): the whole payload, which must hold a field.
ParseOutcome<SharedBytes> parse_603(const Message& message);
ParseOutcome<SharedBytes> parse_10121(const Message& message);

// The fields of a 604 whois reply. Texts are already encoded for the
// recipient; the caller forms the level, channels (each name followed by one
// space) and e-mail ("anon@" and the server name) texts.
struct WhoisExtended {
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;
  std::string_view ip_address;
  std::string_view connecting_port;
  std::string_view data_port;
  std::string_view email;
  std::string_view server;
};
struct WhoisRecord {
  std::string_view nick;
  std::string_view level;
  std::uint64_t online_seconds = 0;
  std::string_view channels;
  std::string_view status;
  std::uint64_t shared_files = 0;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint8_t link_speed = 0;
  std::string_view client_info;
  // Present only when the IP text is shown to the asker.
  std::optional<WhoisExtended> extended;
};
Message encode_604_message(const WhoisRecord& record);
// 605 whowas: nick, quoted level, a number.
Message encode_605_message(std::string_view nick, std::string_view level, std::uint64_t number);
// Extended whowas reply: nick, a number (an IPv4 address or 0), server, a
// number, a quoted text ("n/a" when there is none).
Message encode_10121_message(std::string_view nick, std::uint64_t first_number,
                             std::string_view server, std::uint64_t second_number,
                             std::string_view text);

// 601: nick and link speed.
std::expected<SharedBytes, FrameError> encode_601_frame(std::string_view nick,
                                                        std::uint8_t link_speed,
                                                        std::size_t max_payload);
// 301 (hotlist entry accepted) and 302 (refused): the text unchanged.
std::expected<SharedBytes, FrameError> encode_301_frame(std::string_view text,
                                                        std::size_t max_payload);
std::expected<SharedBytes, FrameError> encode_302_frame(std::string_view text,
                                                        std::size_t max_payload);

// Payload appenders that put the space before a field (none before the
// first): a plain field, a field between double quotes, a decimal number.
void append_field(ByteBuffer& out, std::string_view text);
void append_quoted_field(ByteBuffer& out, std::string_view text);
void append_decimal_field(ByteBuffer& out, std::uint64_t value);

}  // namespace brellix::protocol
