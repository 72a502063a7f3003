#include "protocol/text_payload.h"

#include <cstring>

#include "protocol/frame.h"
#include "support/unicode.h"

namespace brellix::protocol {

std::expected<SharedBytes, encoding::Cp932Error> encode_text(std::string_view text, Encoding encoding) {
  if (encoding == Encoding::Utf8) return SharedBytes::copy_of(text);
  const auto capacity = encoding::cp932_max_encoded_length(text.size());
  if (!capacity) return std::unexpected(capacity.error());
  // Encode straight into the shared buffer: one allocation, no copy.
  ByteBuffer buffer(*capacity);
  std::uint8_t* out = buffer.extend(*capacity);
  const auto written = encoding::encode_cp932_into(text, {out, *capacity});
  if (!written) return std::unexpected(written.error());
  buffer.truncate(*written);
  return buffer.freeze();
}

bool is_ascii(std::string_view bytes) {
  // Eight bytes at a time: texts are mostly short runs of ASCII.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & kHighBits) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

std::optional<std::string> decode_text(std::string_view bytes, Encoding encoding) {
  // ASCII reads the same in both encodings: the bytes are the text, copied
  // at their own size (a short name stays within the string itself).
  if (is_ascii(bytes)) return std::string(bytes);
  if (encoding == Encoding::Utf8) {
    if (!support::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  auto text = encoding::decode_cp932(bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<SharedBytes> error_text_frame(std::string_view text, Encoding encoding, std::size_t max_payload) {
  auto bytes = encode_text(text, encoding);
  if (!bytes) return std::nullopt;
  auto frame = error_frame(bytes->view(), max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace brellix::protocol
