#include "protocol/field_join.h"

#include <cstring>

namespace brellix::protocol {
namespace {

std::size_t joined_length(std::initializer_list<FieldPart> parts) {
  std::size_t length = parts.size() == 0 ? 0 : parts.size() - 1;
  for (const FieldPart& part : parts) length += part.text.size() + (part.quoted ? 2 : 0);
  return length;
}

std::uint8_t* write_bytes(std::uint8_t* at, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at + bytes.size();
}

void write_joined(std::uint8_t* at, std::initializer_list<FieldPart> parts) {
  bool first = true;
  for (const FieldPart& part : parts) {
    if (!first) *at++ = ' ';
    first = false;
    if (part.quoted) *at++ = '"';
    at = write_bytes(at, part.text);
    if (part.quoted) *at++ = '"';
  }
}

}  // namespace

bool has_visible_byte(std::string_view text) {
  for (unsigned char byte : text) {
    if (byte > 0x20) return true;
  }
  return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

FieldPart list_field(std::string_view text) {
  if (!has_visible_byte(text)) return quoted({});
  if (text.find(' ') != std::string_view::npos) return quoted(text);
  return FieldPart(text);
}

SharedBytes join_fields(std::initializer_list<FieldPart> parts) {
  const std::size_t length = joined_length(parts);
  ByteBuffer out(length);
  write_joined(out.extend(length), parts);
  return out.freeze();
}

std::expected<SharedBytes, FrameError> encode_joined_frame(std::uint16_t message_type,
                                                           std::initializer_list<FieldPart> parts,
                                                           std::size_t max_payload) {
  if (max_payload > kWireMaxPayload) {
    return std::unexpected(FrameError::max_payload_exceeds_wire_limit(max_payload));
  }
  const std::size_t length = joined_length(parts);
  if (length > max_payload) {
    return std::unexpected(FrameError::payload_too_large(length, max_payload));
  }
  ByteBuffer out(kFrameHeaderSize + length);
  std::uint8_t* at = out.extend(kFrameHeaderSize + length);
  at[0] = static_cast<std::uint8_t>(length & 0xFF);
  at[1] = static_cast<std::uint8_t>(length >> 8);
  at[2] = static_cast<std::uint8_t>(message_type & 0xFF);
  at[3] = static_cast<std::uint8_t>(message_type >> 8);
  write_joined(at + kFrameHeaderSize, parts);
  return out.freeze();
}

std::expected<SharedBytes, FrameError> encode_empty_typed_frame(std::uint16_t message_type,
                                                                std::size_t max_payload) {
  return encode_joined_frame(message_type, {}, max_payload);
}

}  // namespace brellix::protocol
