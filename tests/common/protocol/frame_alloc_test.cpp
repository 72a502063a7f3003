// Counts heap allocations while frames are decoded and encoded: decoding may
// allocate storage chunks but never one allocation per frame, and encoding
// allocates exactly once per frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/frame.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// The replacements below pair malloc with free on purpose; with everything
// inlined GCC cannot see that and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace brellix::protocol {
namespace {

std::string frame_bytes(std::uint16_t type, std::string_view payload) {
  std::string out{static_cast<char>(payload.size() & 0xFF), static_cast<char>(payload.size() >> 8),
                  static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)};
  out.append(payload);
  return out;
}

TEST(FrameAllocations, DecodingDoesNotAllocatePerFrame) {
  constexpr int kFrames = 2000;
  std::string stream;
  for (int i = 0; i < kFrames; ++i) stream += frame_bytes(205, "sixteen byte pay");
  auto decoder = FrameDecoder::create(65535, 65539 + 8192);
  ASSERT_TRUE(decoder.has_value());

  std::size_t decoded = 0;
  std::uint64_t checksum = 0;
  const std::size_t before = g_allocations.load();
  // Socket-sized reads; each message is dropped after use, as a session does.
  for (std::size_t at = 0; at < stream.size(); at += 8192) {
    if (!decoder->push(std::string_view(stream).substr(at, 8192))) break;
    for (;;) {
      auto next = decoder->next();
      if (!next || !*next) break;
      checksum += (*next)->payload[0];
      ++decoded;
    }
  }
  const std::size_t allocations = g_allocations.load() - before;
  EXPECT_EQ(decoded, static_cast<std::size_t>(kFrames));
  EXPECT_EQ(checksum, static_cast<std::uint64_t>(kFrames) * 's');
  // 40 KB of frames: a handful of storage chunks at most.
  EXPECT_LE(allocations, 4u) << "allocations for " << kFrames << " frames";
}

TEST(FrameAllocations, EncodingAllocatesOnce) {
  const Message message{403, SharedBytes::copy_of(std::string(200, 'x'))};
  const std::size_t before = g_allocations.load();
  auto frame = encode_frame(message, 65535);
  const std::size_t allocations = g_allocations.load() - before;
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(allocations, 1u);
}

// A private message's payload and its frame: one allocation for both.
TEST(FrameAllocations, FramedMessageAllocatesOnceWithItsFrame) {
  const std::string text(200, 'x');
  const std::size_t before = g_allocations.load();
  const Message message = framed_message(205, {"Pat", " ", text});
  auto frame = encode_frame(message, 65535);
  const std::size_t allocations = g_allocations.load() - before;
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), kFrameHeaderSize + 204);
  EXPECT_EQ(allocations, 1u);
}

}  // namespace
}  // namespace brellix::protocol
