// Hotlist requests (207 add, 208 add from the stored list, 303 remove) and
// the notices of a watched user coming online (209) or going away (210); the
// "pingall" forms of the user ping (751) and of the link ping (10120); and the
// version notice shown between two dash lines (three type-404 frames).
//
// Texts are passed already encoded for the recipient; these builders copy
// bytes and never re-encode.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

enum class HotlistRequestKind : std::uint8_t { Add = 0, AddFromList = 1, Remove = 2 };

// The whole payload, unsplit: the command executor reads the name from it.
struct HotlistRequest {
  HotlistRequestKind kind = HotlistRequestKind::Add;
  SharedBytes payload;
};
ParseOutcome<HotlistRequest> parse_hotlist_request(const Message& message);

// 209: name SP speed.
Message encode_209_message(std::string_view name, std::uint8_t link_speed);
std::expected<SharedBytes, FrameError> encode_209_frame(std::string_view name,
                                                        std::uint8_t link_speed,
                                                        std::size_t max_payload);
// 210: the name alone.
Message encode_210_message(std::string_view name);

// 751: first SP "pingall" SP second SP number; nothing when the first text is
// empty or the number is 0.
std::optional<Message> encode_751_pingall(std::string_view first, std::string_view second,
                                          std::uint32_t number);

// 10120: ping_number SP send_time SP "pingall" SP name SP text; nothing when
// the ping number or the send time is 0, or the name is empty.
std::optional<Message> encode_10120_pingall(std::int64_t ping_number, std::uint32_t send_time,
                                            std::string_view name, std::string_view text);

// Three 404 frames: "--", the text, "--". The first encoding error is
// returned and no frame at all.
std::expected<std::array<SharedBytes, 3>, FrameError> encode_version_notice_frames(
    std::string_view text, std::size_t max_payload);

}  // namespace brellix::protocol
