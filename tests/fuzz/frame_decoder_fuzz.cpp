// The frame decoder against a plain reference: the input's first bytes pick
// the limits and the read sizes, the rest is the byte stream. Whatever a peer
// sends, the decoder must return exactly the frames `split_frame` finds, never
// hold more than its limit, and fail (for good) exactly where the reference
// says a header is too large.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/frame.h"

using namespace brellix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t max_payload = (data[0] | (data[1] << 8)) % 1024;
  const std::size_t slack = data[2] % 64;
  const std::size_t read_size = 1 + data[3] % 97;
  std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);

  auto created = FrameDecoder::create(max_payload, max_payload + 4 + slack);
  CHECK(created.has_value());
  FrameDecoder decoder = std::move(*created);

  std::string_view reference = stream;
  bool failed = false;
  for (std::size_t at = 0; at < stream.size() && !failed; at += read_size) {
    const std::string_view chunk = stream.substr(at, read_size);
    const std::size_t before = decoder.buffered();
    const auto pushed = decoder.push(chunk);
    if (!pushed) {
      CHECK(pushed.error().kind == FrameErrorKind::BufferCapacityExceeded);
      CHECK(before + chunk.size() > decoder.max_buffered_bytes());
      failed = true;
      break;
    }
    CHECK(decoder.buffered() <= decoder.max_buffered_bytes());
    for (;;) {
      auto next = decoder.next();
      if (!next) {
        CHECK(next.error().kind == FrameErrorKind::PayloadTooLarge);
        CHECK(next.error().payload_length > max_payload);
        failed = true;
        break;
      }
      if (!*next) break;
      const Message& message = **next;
      const auto expected = split_frame(reference);
      CHECK(expected.has_value());
      CHECK(expected->message_type == message.message_type);
      CHECK(expected->payload == message.payload.view());
      CHECK(message.payload.size() <= max_payload);
      // The frame encodes back to the bytes it came from.
      const auto encoded = encode_frame(message, max_payload);
      CHECK(encoded.has_value());
      CHECK(encoded->size() == message.payload.size() + 4);
      CHECK(encoded->view().substr(4) == message.payload.view());
    }
  }
  if (failed) {
    CHECK(decoder.failed() && decoder.buffered() == 0);
    CHECK(!decoder.push("x").has_value());
    CHECK(!decoder.next().has_value());
  } else {
    // What is left buffered is exactly what the reference could not split.
    CHECK(decoder.buffered() == reference.size());
    std::string_view rest = reference;
    CHECK(!split_frame(rest).has_value());
  }
  (void)last_frame_type(stream);
  return 0;
}
