#include "links/codec/link_container.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "links/codec/link_frames.h"
#include "support/compression.h"
#include "support/crypto.h"

namespace brellix::links {
namespace {

using testing_support::msg;

std::string big_endian_frame(std::uint16_t type, std::string_view payload) {
  auto frame = encode_link_frame(msg(type, payload), 65535, true);
  EXPECT_TRUE(frame);
  return frame->to_string();
}

std::string zlib(std::string_view content) {
  auto packed = support::deflate_bytes(support::as_bytes(content), 9);
  EXPECT_TRUE(packed);
  return std::string(packed->begin(), packed->end());
}

// Frames of `total` bytes in all: one frame whose payload fills the rest.
std::string frames_of_size(std::size_t total) { return big_endian_frame(8012, std::string(total - 4, 'u')); }

std::string payload_of(const protocol::SharedBytes& container) { return container.to_string().substr(4); }

TEST(LinkContainer, PacksOneTo4091BytesUnderABigEndianHeader) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4091}}) {
    auto container = compress_link_frames(std::string(size, 'f'), 65535);
    ASSERT_TRUE(container) << size;
    const std::string bytes = container->to_string();
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 0x1F);  // 8016 = 0x1F50
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]), 0x50);
    const std::size_t length = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    EXPECT_EQ(length, bytes.size() - 4);
  }
  EXPECT_FALSE(compress_link_frames("", 65535));
  EXPECT_FALSE(compress_link_frames(std::string(4092, 'f'), 65535));
  // The compressed payload obeys the link's maximum like any frame.
  EXPECT_FALSE(compress_link_frames(std::string(100, 'f'), 5));
}

TEST(LinkContainer, RoundTripsTheFramesInOrder) {
  const std::string frames = big_endian_frame(8012, "alice pw client") + big_endian_frame(8011, "") +
                             big_endian_frame(8003, "8010 7 a b");
  auto container = compress_link_frames(frames, 65535);
  ASSERT_TRUE(container);
  auto messages = unpack_link_container(payload_of(*container), 65535);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].message_type, 8012);
  EXPECT_EQ((*messages)[0].payload.view(), "alice pw client");
  EXPECT_EQ((*messages)[1].message_type, 8011);
  EXPECT_TRUE((*messages)[1].payload.empty());
  EXPECT_EQ((*messages)[2].payload.view(), "8010 7 a b");
}

TEST(LinkContainer, RefusesContentPastItsLimitAndBrokenStreams) {
  auto full = unpack_link_container(zlib(frames_of_size(kMaxContainerContent)), 65535);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 1u);
  EXPECT_FALSE(unpack_link_container(zlib(frames_of_size(kMaxContainerContent + 1)), 65535));
  EXPECT_FALSE(unpack_link_container(zlib(std::string(100000, 'z')), 65535));

  const std::string good = zlib(big_endian_frame(8012, "a b c"));
  std::string corrupt = good;
  corrupt[good.size() / 2] = static_cast<char>(corrupt[good.size() / 2] ^ 0x55);
  EXPECT_FALSE(unpack_link_container(corrupt, 65535));
  EXPECT_FALSE(unpack_link_container(good.substr(0, good.size() - 3), 65535));  // truncated
  EXPECT_FALSE(unpack_link_container(good + "x", 65535));                      // bytes after the stream
  EXPECT_FALSE(unpack_link_container("", 65535));
  EXPECT_FALSE(unpack_link_container("not zlib at all", 65535));
}

TEST(LinkContainer, ABadInnerLengthKeepsTheFramesBeforeIt) {
  const std::string two = big_endian_frame(8012, "one") + big_endian_frame(8013, "two");
  // A header announcing 200 bytes on a link whose maximum is 100.
  const std::string bad_header("\x00\xC8\x1F\x4C", 4);
  testing::internal::CaptureStderr();
  auto messages = unpack_link_container(zlib(two + bad_header + std::string(200, 'x')), 100);
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1].payload.view(), "two");
  EXPECT_EQ(lines, "BRELLIX_LINK_COMPRESSED_DEGRADED invalid-inner-length\n");

  // A frame running past the content is refused the same way.
  testing::internal::CaptureStderr();
  auto cut = unpack_link_container(zlib(two + std::string("\x00\x09\x1F\x4C" "abc", 7)), 65535);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "BRELLIX_LINK_COMPRESSED_DEGRADED invalid-inner-length\n");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);

  // One to three stray bytes after the last frame are ignored silently.
  testing::internal::CaptureStderr();
  auto stray = unpack_link_container(zlib(two + "xyz"), 65535);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->size(), 2u);
}

}  // namespace
}  // namespace brellix::links
