#include "session/capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/frame.h"
#include "support/compression.h"

namespace brellix::session {
namespace {

using protocol::SharedBytes;

TEST(NegotiateCapabilities, AcceptsByConditionInOfferOrder) {
  struct Case {
    std::string offer;
    bool tls;
    bool fingerprint;
    std::optional<std::string> answer;  // nothing: malformed
    std::uint16_t type = 9201;
  };
  const Case cases[] = {
      {"0 9203", false, false, "1", 9202},
      {"1 9210 9203", false, false, "1 9203"},
      {"1 9210 9203", true, false, "1 9210 9203"},
      {"1 9274", false, false, "1"},
      {"1 9274 9203", false, false, "1 9274 9203"},
      {"1 9400", false, false, "1"},
      {"1 9204 9400", false, false, "1 9204 9400"},
      {"1 9203 9203", false, false, "1 9203"},
      {"1 9204 9205", false, false, "1 9204"},
      {"1 9204 9205", false, true, "1 9204 9205"},
      {"1 9230 9240 9320 7777", false, false, "1 9230 9240 9320"},
      {"1 abc", false, false, std::nullopt},
      {"1 70000", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = negotiate_capabilities(c.offer, c.tls, c.fingerprint);
    ASSERT_EQ(reply.has_value(), c.answer.has_value()) << c.offer;
    if (!reply) continue;
    EXPECT_EQ(reply->payload, *c.answer) << c.offer;
    EXPECT_EQ(reply->message_type, c.type) << c.offer;
  }
  auto flags = negotiate_capabilities("1 9203 9230 9240 9274", false, false)->capabilities;
  EXPECT_TRUE(flags.client_max_payload);
  EXPECT_TRUE(flags.compression);
  EXPECT_TRUE(flags.share_done);
  EXPECT_TRUE(flags.hash_proof);
  EXPECT_FALSE(flags.fingerprint);
  EXPECT_EQ(negotiate_capabilities("0 9203", false, false)->capabilities, NegotiatedCapabilities{});
}

std::string container_of(const std::string& frames) {
  std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size());
  auto packed = support::deflate_bytes(input, 6);
  return std::string(packed->begin(), packed->end());
}

std::string frame_bytes(std::uint16_t type, std::string_view payload) {
  return protocol::encode_frame({type, SharedBytes::copy_of(payload)}, 65535)->to_string();
}

TEST(UnpackCompressedContainer, LimitNestingAndPartialFrames) {
  std::string two = frame_bytes(100, "a") + frame_bytes(102, "bc");  // 5 + 6 = 11 bytes
  auto exact = unpack_compressed_container(container_of(two), 11);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 2u);
  EXPECT_EQ((*exact)[1].message_type, 102);
  EXPECT_EQ((*exact)[1].payload, "bc");
  EXPECT_EQ(unpack_compressed_container(container_of(two), 10).error(), ContainerError::TooLarge);
  EXPECT_EQ(unpack_compressed_container(container_of(frame_bytes(9230, "x")), 100).error(), ContainerError::Nested);
  EXPECT_EQ(unpack_compressed_container(container_of(two.substr(0, 9)), 100).error(), ContainerError::Partial);
  EXPECT_EQ(unpack_compressed_container("not zlib", 100).error(), ContainerError::Corrupt);
  EXPECT_EQ(describe(ContainerError::TooLarge), "too-large");
}

TEST(Fingerprint, DeclareWithdrawAndMalformed) {
  FingerprintCell cell;
  std::string hex(64, 'a');
  EXPECT_FALSE(record_client_fingerprint(cell, "declare " + hex));
  EXPECT_TRUE(cell.seen);
  EXPECT_TRUE(cell.valid);
  EXPECT_EQ(cell.fingerprint[0], 0xaa);
  EXPECT_FALSE(record_client_fingerprint(cell, "withdraw"));
  EXPECT_FALSE(cell.valid);
  EXPECT_FALSE(record_client_fingerprint(cell, "declare " + hex));
  EXPECT_TRUE(record_client_fingerprint(cell, "declare XYZ"));
  EXPECT_FALSE(cell.valid);
  EXPECT_EQ(cell.fingerprint, decltype(cell.fingerprint){});
}

}  // namespace
}  // namespace brellix::session
