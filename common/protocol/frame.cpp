#include "protocol/frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace brellix::protocol {
namespace {

// Storage chunks of the decoder grow by doubling up to this size, so small
// frames share one allocation instead of paying one each. The first chunk
// holds just the first read: a message a session keeps for its lifetime
// (its login, say) then pins only a few bytes, not a whole chunk.
constexpr std::size_t kDecoderChunk = 16 * 1024;
constexpr std::uint16_t kErrorMessageType = 404;

std::uint16_t read_u16_le(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint16_t read_u16_le(std::string_view bytes, std::size_t offset) {
  return read_u16_le(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset);
}

void write_u16_le(std::uint8_t* at, std::size_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// Header and payload in one allocation of exactly the frame's size.
std::expected<SharedBytes, FrameError> build_frame(std::uint16_t message_type,
                                                   std::string_view payload,
                                                   std::size_t max_payload) {
  if (max_payload > kWireMaxPayload) {
    return std::unexpected(FrameError::max_payload_exceeds_wire_limit(max_payload));
  }
  if (payload.size() > max_payload) {
    return std::unexpected(FrameError::payload_too_large(payload.size(), max_payload));
  }
  const std::size_t total = payload.size() + kFrameHeaderSize;
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  write_u16_le(storage.get(), payload.size());
  write_u16_le(storage.get() + 2, message_type);
  if (!payload.empty()) std::memcpy(storage.get() + kFrameHeaderSize, payload.data(), payload.size());
  const std::uint8_t* data = storage.get();
  return SharedBytes(std::move(storage), data, total);
}

}  // namespace

FrameError FrameError::max_payload_exceeds_wire_limit(std::size_t max_payload) {
  FrameError e;
  e.kind = FrameErrorKind::MaxPayloadExceedsWireLimit;
  e.max_payload = max_payload;
  return e;
}

FrameError FrameError::max_buffered_bytes_too_small(std::size_t max_buffered_bytes,
                                                    std::size_t required) {
  FrameError e;
  e.kind = FrameErrorKind::MaxBufferedBytesTooSmall;
  e.max_buffered_bytes = max_buffered_bytes;
  e.required = required;
  return e;
}

FrameError FrameError::buffer_capacity_exceeded(std::size_t max_buffered_bytes,
                                                std::size_t buffered, std::size_t incoming) {
  FrameError e;
  e.kind = FrameErrorKind::BufferCapacityExceeded;
  e.max_buffered_bytes = max_buffered_bytes;
  e.buffered = buffered;
  e.incoming = incoming;
  return e;
}

FrameError FrameError::payload_too_large(std::size_t payload_length, std::size_t max_payload) {
  FrameError e;
  e.kind = FrameErrorKind::PayloadTooLarge;
  e.payload_length = payload_length;
  e.max_payload = max_payload;
  return e;
}

FrameError FrameError::decoder_failed() {
  FrameError e;
  e.kind = FrameErrorKind::DecoderFailed;
  return e;
}

std::string describe(const FrameError& error) {
  using std::to_string;
  switch (error.kind) {
    case FrameErrorKind::MaxPayloadExceedsWireLimit:
      return "max payload " + to_string(error.max_payload) + " exceeds the u16 wire limit";
    case FrameErrorKind::MaxBufferedBytesTooSmall:
      return "max buffered bytes " + to_string(error.max_buffered_bytes) +
             " is smaller than required minimum " + to_string(error.required);
    case FrameErrorKind::BufferCapacityExceeded:
      return "buffer capacity " + to_string(error.max_buffered_bytes) + " exceeded by " +
             to_string(error.buffered) + " buffered and " + to_string(error.incoming) +
             " incoming bytes";
    case FrameErrorKind::PayloadTooLarge:
      return "payload length " + to_string(error.payload_length) +
             " exceeds configured maximum " + to_string(error.max_payload);
    case FrameErrorKind::DecoderFailed:
      return "decoder is in a terminal failed state";
  }
  return "decoder is in a terminal failed state";
}

std::expected<SharedBytes, FrameError> encode_frame(const Message& message,
                                                    std::size_t max_payload) {
  const std::size_t size = message.payload.size();
  if (max_payload <= kWireMaxPayload && size <= max_payload) {
    // The header that framed_message wrote, when it is this frame's own.
    if (auto framed = message.payload.with_leading(kFrameHeaderSize)) {
      const std::uint8_t* header = framed->data();
      if (read_u16_le(header) == size && read_u16_le(header + 2) == message.message_type) return std::move(*framed);
    }
  }
  return build_frame(message.message_type, message.payload.view(), max_payload);
}

Message framed_message(std::uint16_t message_type, std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  ByteBuffer buffer(kFrameHeaderSize + size);
  std::uint8_t* header = buffer.extend(kFrameHeaderSize);
  // Over the wire limit the length would not fit: zeros, which no payload
  // of that size matches, leave the framing to fail where it checks.
  write_u16_le(header, size <= kWireMaxPayload ? size : 0);
  write_u16_le(header + 2, size <= kWireMaxPayload ? message_type : 0);
  for (auto part : parts) buffer.append(part);
  return Message{message_type, buffer.freeze().slice_from(kFrameHeaderSize)};
}

std::optional<SplitFrame> split_frame(std::string_view& cursor) {
  if (cursor.size() < kFrameHeaderSize) return std::nullopt;
  const std::size_t length = read_u16_le(cursor, 0);
  if (cursor.size() - kFrameHeaderSize < length) return std::nullopt;
  SplitFrame frame{read_u16_le(cursor, 2), cursor.substr(kFrameHeaderSize, length)};
  cursor.remove_prefix(kFrameHeaderSize + length);
  return frame;
}

std::optional<std::uint16_t> last_frame_type(std::string_view bytes) {
  std::optional<std::uint16_t> last;
  while (!bytes.empty()) {
    const auto frame = split_frame(bytes);
    if (!frame) return std::nullopt;  // trailing bytes or a truncated frame
    last = frame->message_type;
  }
  return last;
}

std::expected<FrameDecoder, FrameError> FrameDecoder::create(std::size_t max_payload,
                                                             std::size_t max_buffered_bytes) {
  if (max_payload > kWireMaxPayload) {
    return std::unexpected(FrameError::max_payload_exceeds_wire_limit(max_payload));
  }
  const std::size_t required = max_payload + kFrameHeaderSize;
  if (max_buffered_bytes < required) {
    return std::unexpected(FrameError::max_buffered_bytes_too_small(max_buffered_bytes, required));
  }
  return FrameDecoder(static_cast<std::uint16_t>(max_payload),
                      static_cast<std::uint32_t>(std::min<std::size_t>(max_buffered_bytes, UINT32_MAX)));
}

void FrameDecoder::fail() {
  failed_ = true;
  storage_.reset();
  capacity_ = 0;
  begin_ = 0;
  end_ = 0;
}

std::expected<void, FrameError> FrameDecoder::push(std::string_view bytes) {
  if (failed_) return std::unexpected(FrameError::decoder_failed());
  const std::size_t buffered = end_ - begin_;
  if (bytes.size() > max_buffered_bytes_ - buffered) {
    fail();
    return std::unexpected(
        FrameError::buffer_capacity_exceeded(max_buffered_bytes_, buffered, bytes.size()));
  }
  if (bytes.empty()) return {};

  if (capacity_ - end_ < bytes.size()) {
    const std::size_t needed = buffered + bytes.size();
    // Messages handed out may still share the storage; only when none does
    // may its bytes be moved. The count cannot grow behind our back: only
    // this decoder hands out references. use_count() is a relaxed read, so
    // the fence orders a reader's last access on another thread (its release
    // of the reference) before our overwrite.
    if (storage_ && storage_.use_count() == 1 && capacity_ >= needed) {
      std::atomic_thread_fence(std::memory_order_acquire);
      std::memmove(storage_.get(), storage_.get() + begin_, buffered);
    } else {
      // At most the larger of `needed` and the chunk: it fits in four bytes.
      const std::size_t capacity = std::max(needed, std::min(kDecoderChunk, std::size_t{capacity_} * 2));
      std::shared_ptr<std::uint8_t[]> fresh = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
      if (buffered != 0) std::memcpy(fresh.get(), storage_.get() + begin_, buffered);
      storage_ = std::move(fresh);
      capacity_ = static_cast<std::uint32_t>(capacity);
    }
    begin_ = 0;
    end_ = static_cast<std::uint32_t>(buffered);
  }
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += static_cast<std::uint32_t>(bytes.size());
  return {};
}

std::expected<std::optional<Message>, FrameError> FrameDecoder::next() {
  if (failed_) return std::unexpected(FrameError::decoder_failed());
  const std::size_t buffered = end_ - begin_;
  if (buffered < kFrameHeaderSize) return std::optional<Message>{};
  const std::uint8_t* head = storage_.get() + begin_;
  const std::size_t length = read_u16_le(head);
  if (length > max_payload_) {
    fail();
    return std::unexpected(FrameError::payload_too_large(length, max_payload_));
  }
  if (buffered - kFrameHeaderSize < length) return std::optional<Message>{};
  Message message;
  message.message_type = read_u16_le(head + 2);
  if (length != 0) message.payload = SharedBytes(storage_, head + kFrameHeaderSize, length);
  begin_ += static_cast<std::uint32_t>(kFrameHeaderSize + length);
  return std::optional<Message>(std::move(message));
}

Message error_message(SharedBytes text) { return Message{kErrorMessageType, std::move(text)}; }

std::expected<SharedBytes, FrameError> error_frame(std::string_view text,
                                                   std::size_t max_payload) {
  return build_frame(kErrorMessageType, text, max_payload);
}

std::expected<SharedBytes, FrameError> login_error_frame(std::string_view text,
                                                         std::size_t max_payload) {
  return build_frame(0, text, max_payload);
}

std::expected<SharedBytes, FrameError> encode_typed_frame(std::uint16_t message_type,
                                                          std::string_view text,
                                                          std::size_t max_payload) {
  return build_frame(message_type, text, max_payload);
}

std::optional<std::expected<SharedBytes, FrameError>> echo_type4_frame(const Message& message,
                                                                       std::size_t max_payload) {
  if (message.message_type != 4) return std::nullopt;
  return encode_frame(message, max_payload);
}

}  // namespace brellix::protocol
