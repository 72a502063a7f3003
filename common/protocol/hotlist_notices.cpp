#include "protocol/hotlist_notices.h"

#include "protocol/field_join.h"
#include "protocol/fields.h"

namespace brellix::protocol {

ParseOutcome<HotlistRequest> parse_hotlist_request(const Message& message) {
  HotlistRequestKind kind;
  switch (message.message_type) {
    case 207: kind = HotlistRequestKind::Add; break;
    case 208: kind = HotlistRequestKind::AddFromList; break;
    case 303: kind = HotlistRequestKind::Remove; break;
    default: return OtherType{};
  }
  if (split_fields(message.payload.view()).empty()) return Malformed{};
  return HotlistRequest{kind, message.payload};
}

Message encode_209_message(std::string_view name, std::uint8_t link_speed) {
  return Message{209, join_fields({name, DecimalText(link_speed)})};
}

std::expected<SharedBytes, FrameError> encode_209_frame(std::string_view name,
                                                        std::uint8_t link_speed,
                                                        std::size_t max_payload) {
  return encode_frame(encode_209_message(name, link_speed), max_payload);
}

Message encode_210_message(std::string_view name) {
  return Message{210, SharedBytes::copy_of(name)};
}

std::optional<Message> encode_751_pingall(std::string_view first, std::string_view second,
                                          std::uint32_t number) {
  if (first.empty() || number == 0) return std::nullopt;
  return Message{751, join_fields({first, "pingall", second, DecimalText(number)})};
}

std::optional<Message> encode_10120_pingall(std::int64_t ping_number, std::uint32_t send_time,
                                            std::string_view name, std::string_view text) {
  if (ping_number == 0 || send_time == 0 || name.empty()) return std::nullopt;
  return Message{10120, join_fields({DecimalText(ping_number), DecimalText(send_time), "pingall",
                                     name, text})};
}

std::expected<std::array<SharedBytes, 3>, FrameError> encode_version_notice_frames(
    std::string_view text, std::size_t max_payload) {
  std::array<SharedBytes, 3> frames;
  const std::array<std::string_view, 3> lines = {"--", text, "--"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto frame = error_frame(lines[i], max_payload);
    if (!frame) return std::unexpected(frame.error());
    frames[i] = std::move(*frame);
  }
  return frames;
}

}  // namespace brellix::protocol
