#include "links/codec/link_container.h"

#include "links/codec/link_frames.h"
#include "observability/event_line.h"
#include "support/compression.h"
#include "support/crypto.h"

namespace brellix::links {

namespace {

constexpr std::uint16_t kContainerType = 8016;
constexpr int kCompressionLevel = 9;

std::uint16_t big_endian_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at]) << 8) |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}

}  // namespace

std::optional<protocol::SharedBytes> compress_link_frames(std::string_view frames, std::size_t max_payload) {
  if (frames.empty() || frames.size() > kMaxContainerInput) return std::nullopt;
  auto compressed = support::deflate_bytes(support::as_bytes(frames), kCompressionLevel);
  if (!compressed) return std::nullopt;
  auto frame = encode_link_frame(
      protocol::Message{kContainerType, protocol::SharedBytes::copy_of(std::span<const std::uint8_t>(*compressed))},
      max_payload, true);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<std::vector<protocol::Message>> unpack_link_container(std::string_view payload,
                                                                    std::size_t max_payload) {
  auto inflated = support::inflate_bytes(support::as_bytes(payload), kMaxContainerContent);
  if (!inflated) return std::nullopt;
  const std::string_view content(reinterpret_cast<const char*>(inflated->data()), inflated->size());
  std::vector<protocol::Message> messages;
  std::size_t at = 0;
  while (content.size() - at > 3) {
    const std::size_t length = big_endian_u16(content, at);
    const std::uint16_t type = big_endian_u16(content, at + 2);
    if (length > max_payload || length > content.size() - at - protocol::kFrameHeaderSize) {
      observability::write_event_line("BRELLIX_LINK_COMPRESSED_DEGRADED invalid-inner-length");
      break;
    }
    messages.push_back(protocol::Message{
        type, protocol::SharedBytes::copy_of(content.substr(at + protocol::kFrameHeaderSize, length))});
    at += protocol::kFrameHeaderSize + length;
  }
  return messages;
}

}  // namespace brellix::links
