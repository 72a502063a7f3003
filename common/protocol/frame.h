// Frames of the OpenNap wire: a 16-bit little-endian payload length, a 16-bit
// little-endian message type and the payload. This file holds the in-memory
// `Message`, the encoder, the cursor splitter, the incremental decoder with
// its terminal failed state, and the builders of fixed-type frames.
//
// Used by every connection (clients, links in little-endian mode, guild
// peers), by user egress and by every handler that builds frames.
// Threads: `Message` values and frame bytes are immutable and may be shared
// across threads; a `FrameDecoder` belongs to one connection task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// The largest payload the 16-bit length word can announce.
inline constexpr std::size_t kWireMaxPayload = 65535;
inline constexpr std::size_t kFrameHeaderSize = 4;

// One frame in memory. The payload is shared: copying the message or slicing
// the payload never copies bytes, and slices keep the storage alive.
struct Message {
  std::uint16_t message_type = 0;
  SharedBytes payload;
};

enum class FrameErrorKind : std::uint8_t {
  MaxPayloadExceedsWireLimit,
  MaxBufferedBytesTooSmall,
  BufferCapacityExceeded,
  PayloadTooLarge,
  DecoderFailed,
};

// The failure of the encoder or the decoder. Only the fields that the kind
// names are set; the others stay 0.
struct FrameError {
  FrameErrorKind kind = FrameErrorKind::DecoderFailed;
  std::size_t max_payload = 0;         // MaxPayloadExceedsWireLimit, PayloadTooLarge
  std::size_t max_buffered_bytes = 0;  // MaxBufferedBytesTooSmall, BufferCapacityExceeded
  std::size_t required = 0;            // MaxBufferedBytesTooSmall
  std::size_t buffered = 0;            // BufferCapacityExceeded
  std::size_t incoming = 0;            // BufferCapacityExceeded
  std::size_t payload_length = 0;      // PayloadTooLarge

  static FrameError max_payload_exceeds_wire_limit(std::size_t max_payload);
  static FrameError max_buffered_bytes_too_small(std::size_t max_buffered_bytes,
                                                 std::size_t required);
  static FrameError buffer_capacity_exceeded(std::size_t max_buffered_bytes,
                                             std::size_t buffered, std::size_t incoming);
  static FrameError payload_too_large(std::size_t payload_length, std::size_t max_payload);
  static FrameError decoder_failed();

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The display text, e.g. "payload length 101 exceeds configured maximum 100".
std::string describe(const FrameError& error);

// The complete frame (header and payload) in one new shared buffer, allocated
// once with its final size. A payload exactly `max_payload` long is accepted;
// `max_payload` above 65,535 is refused. A payload that `framed_message`
// built is framed where it lies, sharing its buffer: no bytes are copied.
std::expected<SharedBytes, FrameError> encode_frame(const Message& message,
                                                    std::size_t max_payload);

// The first frame at the front of `cursor`: its type and a view of its
// payload; the cursor moves past the frame. Nothing, with the cursor
// unchanged, when the cursor does not start with a complete frame. No
// maximum applies.
struct SplitFrame {
  std::uint16_t message_type;
  std::string_view payload;
};
std::optional<SplitFrame> split_frame(std::string_view& cursor);

// The type of the last frame when `bytes` is one or more complete frames and
// nothing else; nothing otherwise.
std::optional<std::uint16_t> last_frame_type(std::string_view bytes);

// Incremental decoder of one connection's byte stream. Decoded payloads are
// split off the decoder's storage and shared, never copied. After
// `BufferCapacityExceeded` or `PayloadTooLarge` the decoder is failed for
// good: its buffer is released and every later call answers `DecoderFailed`.
class FrameDecoder {
 public:
  // Fails when `max_payload` exceeds 65,535 or `max_buffered_bytes` is below
  // `max_payload` + 4. A limit above 4 GiB is kept as 4 GiB.
  static std::expected<FrameDecoder, FrameError> create(std::size_t max_payload,
                                                        std::size_t max_buffered_bytes);

  FrameDecoder(FrameDecoder&&) noexcept = default;
  FrameDecoder& operator=(FrameDecoder&&) noexcept = default;

  // Appends received bytes. Exceeding `max_buffered_bytes` fails the decoder
  // and keeps none of the incoming bytes; reaching it exactly is allowed.
  std::expected<void, FrameError> push(std::string_view bytes);

  // The next complete frame; nothing while no complete frame is buffered. A
  // header announcing more than `max_payload` fails the decoder as soon as
  // its 4 bytes are buffered.
  std::expected<std::optional<Message>, FrameError> next();

  std::size_t max_payload() const { return max_payload_; }
  std::size_t max_buffered_bytes() const { return max_buffered_bytes_; }
  std::size_t buffered() const { return end_ - begin_; }
  bool failed() const { return failed_; }

 private:
  FrameDecoder(std::uint16_t max_payload, std::uint32_t max_buffered_bytes)
      : max_buffered_bytes_(max_buffered_bytes), max_payload_(max_payload) {}
  void fail();

  // Every session keeps one for as long as it lives: the sizes are four
  // bytes each, as a buffer never holds more than `max_buffered_bytes_`.
  // Bytes [begin_, end_) of storage_ are buffered. Bytes before begin_ may be
  // shared by messages already handed out and are never written again.
  std::shared_ptr<std::uint8_t[]> storage_;
  std::uint32_t max_buffered_bytes_;
  std::uint32_t capacity_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  std::uint16_t max_payload_;
  bool failed_ = false;
};

// The server's text notice to a client (type 404): the text, already in the
// recipient's encoding, as the payload. Delivery paths that frame the message
// themselves (a terminal's egress, a link) take this; `error_frame` is the
// same notice as a finished frame.
Message error_message(SharedBytes text);

// A message whose payload, `parts` joined in order, is built in one buffer
// behind room for its frame's header, written at once: `encode_frame` then
// answers that buffer as the frame. One allocation for both, where a payload
// built on its own and then framed takes two and a copy. A payload over the
// wire limit gets no header (the encoding fails as for any other).
Message framed_message(std::uint16_t message_type, std::initializer_list<std::string_view> parts);

// Builders of complete frames of a fixed type; the text bytes become the
// payload unchanged. Each fails as `encode_frame` does.
std::expected<SharedBytes, FrameError> error_frame(std::string_view text,
                                                   std::size_t max_payload);        // type 404
std::expected<SharedBytes, FrameError> login_error_frame(std::string_view text,
                                                         std::size_t max_payload);  // type 0
std::expected<SharedBytes, FrameError> encode_typed_frame(std::uint16_t message_type,
                                                          std::string_view text,
                                                          std::size_t max_payload);
// A received type-4 message answered by the identical frame; nothing for any
// other type.
std::optional<std::expected<SharedBytes, FrameError>> echo_type4_frame(const Message& message,
                                                                       std::size_t max_payload);

}  // namespace brellix::protocol
