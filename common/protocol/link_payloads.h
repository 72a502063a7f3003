// Payloads of the server-link messages that carry other messages (8003
// envelope, 8007 relay, 8100 addressed message), the relayed server notice
// (8015), the linked user update (8017), the two-part messages 8002 and 8028,
// the opaque 8004, and the client messages 8109 and 8120 of the same range.
// Link framing (byte order, login, compressed containers, the extension
// dialect) belongs to the link transport, not to this file.
//
// The 8003, 8007 and 8100 payloads are split at single spaces from the left
// with no quote handling. Parsed texts are slices of the received payload;
// decoding them is the caller's business. Encoders return a `Message` that the
// caller frames.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/frame.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

enum class LinkParseError : std::uint8_t {
  OtherType,  // not the parser's message type
  TooLong,    // payload longer than the caller's limit; reported before any field is read
  Malformed,  // a field is missing or breaks its rule
  EmptyText,  // a server notice whose text after the category is empty
};

enum class LinkEncodeError : std::uint8_t {
  TooLong,       // the built payload is longer than the limit
  InvalidField,  // an 8100 addressee that is empty or holds a space
};

// The number naming a server of the linked network: 1 to 2,147,483,647,
// written in decimal without sign or leading zero.
struct RouteId {
  std::uint32_t value = 1;
  friend bool operator==(const RouteId&, const RouteId&) = default;
};
std::optional<RouteId> route_id_from_int(std::int64_t value);

// One or more ASCII digits, value at most 65,535; leading zeros accepted.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view bytes);

// The bytes before and after the first space; nothing without a space.
std::optional<std::pair<std::string_view, std::string_view>> split_at_first_space(
    std::string_view bytes);

// 8003: inner_type SP route SP inner_payload.
struct LinkEnvelope {
  SharedBytes inner_payload;
  std::uint16_t inner_type = 0;
  Message message;  // the envelope as received, to pass on unchanged
  RouteId origin;
};
std::expected<LinkEnvelope, LinkParseError> parse_8003_envelope(const Message& message,
                                                                std::size_t limit);

// An 8003 carrying an 8015 server notice: "404" SP category SP text.
struct LinkNotice {
  SharedBytes text;
  Message message;  // the envelope as received
  RouteId origin;
  std::uint8_t category = 0;  // 0 to 22
};
std::expected<LinkNotice, LinkParseError> parse_8003_notice(const Message& message,
                                                            std::size_t limit);

// The origin of an 8003 whose inner type field is too large for a message
// type (65,536 to 2,147,483,647), for use after `parse_8003_envelope` failed.
std::optional<RouteId> parse_8003_route_only(const Message& message, std::size_t limit);

std::expected<Message, LinkEncodeError> encode_8003_message(std::int32_t route,
                                                            const Message& inner,
                                                            std::size_t limit);
// The longest inner payload that still fits an 8003 envelope under `limit`.
std::size_t envelope_payload_room(std::uint16_t inner_type, std::int32_t route,
                                  std::size_t limit);

// "404 " category SP text; neither the category range nor an empty text is
// checked.
std::expected<Message, LinkEncodeError> encode_8015_message(std::uint8_t category,
                                                            std::string_view text,
                                                            std::size_t limit);

// The user-mode category bit of a notice category (0 to 22); nothing for 1 to
// 4, which name no category, and for numbers past 22.
std::optional<std::uint64_t> notice_category_mode_bit(std::uint8_t category);

// 8007: target SP origin SP inner_type SP inner_payload.
struct RelayedLinkMessage {
  SharedBytes inner_payload;
  std::uint16_t inner_type = 0;
  RouteId target;
  RouteId origin;
};
std::expected<RelayedLinkMessage, LinkParseError> parse_8007(const Message& message,
                                                             std::size_t limit);
std::expected<Message, LinkEncodeError> encode_8007_message(std::int32_t target,
                                                            std::int32_t origin,
                                                            const Message& inner,
                                                            std::size_t limit);

// 8100: addressee SP inner_type SP inner_payload. The addressee (a user
// name) comes first, as every sender and reader of the link network writes it.
struct AddressedLinkMessage {
  SharedBytes addressee;
  SharedBytes inner_payload;
  std::uint16_t inner_type = 0;
};
std::expected<AddressedLinkMessage, LinkParseError> parse_8100(const Message& message,
                                                               std::size_t limit);
std::expected<Message, LinkEncodeError> encode_8100_message(std::string_view addressee,
                                                            const Message& inner,
                                                            std::size_t limit);

// 8017: a user name and eight numbers. Fields 2 to 7 and 9 are optional
// numbers (the low 16 bits of what was sent); field 8 is the link-speed code.
// What the numbers mean is set by the server that sends them.
struct LinkedUserUpdate {
  std::string name;  // copied
  std::array<std::optional<std::uint16_t>, 7> numbers;  // fields 2, 3, 4, 5, 6, 7 and 9
  std::uint8_t link_speed = 0;  // 0 unknown, 1 "14" ... 10 "t3"
};
std::optional<LinkedUserUpdate> parse_8017(const Message& message);

// The eight numbers of an 8017 in field order: two unsigned, four signed,
// the link-speed code, one unsigned.
struct LinkedUserFigures {
  std::array<std::uint16_t, 2> leading{};
  std::array<std::int16_t, 4> signed_values{};
  std::uint8_t link_speed = 0;
  std::uint16_t trailing = 0;
};
// "<name> <eight numbers>", the name already in its link encoding; nothing
// for an empty name or one with a space.
std::optional<Message> encode_8017_message(std::string_view name, const LinkedUserFigures& figures);

// The whole payload when the type matches; nothing is checked.
std::optional<SharedBytes> parse_8004(const Message& message);
std::optional<SharedBytes> parse_8109(const Message& message);

// 8120 (ghost): the three non-value outcomes stay distinct because the
// session hands the outcome unchanged to the ghost command.
enum class Parse8120Status : std::uint8_t { OtherType, EmptyPayload, FewerThanTwoFields, Parsed };
struct Parsed8120 {
  Parse8120Status status = Parse8120Status::OtherType;
  SharedBytes first;   // only when Parsed
  SharedBytes second;  // only when Parsed
};
Parsed8120 parse_8120(const Message& message);
std::expected<SharedBytes, FrameError> encode_empty_8120_frame(std::size_t max_payload);

}  // namespace brellix::protocol
