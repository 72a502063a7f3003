// User-to-user messages that the server relays by name: direct browse (640
// request, 641 accepted, 642 error, with the link form of 640 and 641: the
// sender's name, one space and the client's payload), the data-port error
// (626) and the user ping (751, 752); and the two frames of the ban list
// (615 end, 616 entry).
//
// For 626, 751 and 752 the server puts the sender's name in place of the
// first field and keeps the rest as the client wrote it. Parsed values are
// views of the payload; encoders copy texts already in the recipient's
// encoding, unchanged and unescaped.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

enum class DirectBrowseKind : std::uint8_t { Request = 0, Accept = 1, Error = 2 };  // 640 641 642

// The caller reads address and port, or the error text, from the payload.
struct DirectBrowseRequest {
  SharedBytes user;     // first field
  SharedBytes payload;  // the whole payload
  DirectBrowseKind kind = DirectBrowseKind::Request;
};
ParseOutcome<DirectBrowseRequest> parse_direct_browse(const Message& message);

struct LinkedDirectBrowse {
  SharedBytes sender;
  DirectBrowseRequest request;
};
// The link form of 640 and 641 (never 642).
std::optional<LinkedDirectBrowse> parse_linked_direct_browse(const Message& message);

// 640, or 641 when `accept`: first, a space, then `rest` verbatim.
Message encode_640_message(std::string_view first, bool accept, std::string_view rest);

struct DirectBrowseAddress {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};
// 640, or 641 when `accept`: the user, then address and port when given.
Message encode_direct_browse_message(bool accept, std::string_view user,
                                     std::optional<DirectBrowseAddress> address);
// 642: user "text".
Message encode_642_message(std::string_view user, std::string_view text);

struct DataPortError {
  SharedBytes user;                 // first field
  std::optional<SharedBytes> rest;  // the payload from the second field on
};
ParseOutcome<DataPortError> parse_626(const Message& message);
Message encode_626_message(std::string_view user, std::optional<std::string_view> rest);

struct UserPing {
  SharedBytes user;
  std::optional<SharedBytes> rest;
  std::uint16_t message_type = 751;  // 751 ping, 752 answer
};
ParseOutcome<UserPing> parse_751_752(const Message& message);
// Nothing when the type is neither 751 nor 752.
std::optional<Message> encode_751_752_message(std::uint16_t message_type, std::string_view user,
                                              std::optional<std::string_view> rest);

// 615 with an empty payload.
std::expected<SharedBytes, FrameError> encode_ban_list_end_frame(std::size_t max_payload);
// 616: target name "reason" number signed_number. An entry longer than the
// maximum payload is refused with the frame encoder's error, not cut.
std::expected<SharedBytes, FrameError> encode_ban_list_entry_frame(
    std::string_view target, std::string_view name, std::string_view reason,
    std::uint64_t number, __int128 signed_number, std::size_t max_payload);

}  // namespace brellix::protocol
