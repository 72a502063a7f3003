#include "support/compression.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace brellix::support {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// "hello" as one stored block, written out by hand: header 78 01, a final
// stored block of length 5, the text, and its Adler-32 062c0215.
const Bytes kStoredHello = {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 'h',
                            'e',  'l',  'l',  'o',  0x06, 0x2C, 0x02, 0x15};

Bytes sample_text() {
  Bytes out;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of some fairly repetitive text\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

TEST(Compression, RoundTripsAtEveryLevel) {
  const Bytes text = sample_text();
  for (int level = 0; level <= 9; ++level) {
    for (const Bytes& input : {Bytes{}, bytes("x"), text}) {
      const auto packed = deflate_bytes(input, level);
      ASSERT_TRUE(packed.has_value()) << level;
      const auto unpacked = inflate_bytes(*packed, input.size());
      ASSERT_TRUE(unpacked.has_value()) << level;
      EXPECT_EQ(*unpacked, input) << level;
    }
    if (level > 0) {
      EXPECT_LT(deflate_bytes(text, level)->size(), text.size() / 4) << level;
    }
  }
}

TEST(Compression, RefusesLevelsOutsideZeroToNine) {
  for (const int level : {-1, 10, 100}) {
    EXPECT_EQ(deflate_bytes(bytes("x"), level).error(), CompressionError::InvalidLevel) << level;
  }
}

TEST(Compression, InflatesAHandWrittenStream) {
  EXPECT_EQ(inflate_bytes(kStoredHello, 5).value(), bytes("hello"));
}

TEST(Compression, OutputCapIsExact) {
  EXPECT_EQ(inflate_bytes(kStoredHello, 4).error(), CompressionError::OutputTooLarge);
  EXPECT_EQ(inflate_bytes(kStoredHello, 0).error(), CompressionError::OutputTooLarge);
  EXPECT_EQ(inflate_bytes(*deflate_bytes(Bytes{}, 6), 0).value(), Bytes{});

  // Large enough that the output buffer grows several times on the way.
  const Bytes text = sample_text();
  const Bytes packed = *deflate_bytes(text, 9);
  const auto exact = inflate_bytes(packed, text.size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, text);
  EXPECT_LE(exact->capacity(), text.size());
  EXPECT_EQ(inflate_bytes(packed, text.size() - 1).error(), CompressionError::OutputTooLarge);
}

TEST(Compression, StopsAHighlyCompressedBombAtTheCap) {
  const Bytes zeros(32 * 1024 * 1024, 0);
  const Bytes bomb = *deflate_bytes(zeros, 9);
  ASSERT_LT(bomb.size(), 64u * 1024);
  EXPECT_EQ(inflate_bytes(bomb, 1024 * 1024).error(), CompressionError::OutputTooLarge);
}

TEST(Compression, RefusesBrokenStreams) {
  const Bytes packed = *deflate_bytes(sample_text(), 6);
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes input;
    CompressionError error;
  };
  const Case cases[] = {
      {"empty input", {}, CompressionError::TruncatedStream},
      {"header only", {0x78, 0x9C}, CompressionError::TruncatedStream},
      {"checksum cut", Bytes(kStoredHello.begin(), kStoredHello.end() - 1),
       CompressionError::TruncatedStream},
      {"half the stream", Bytes(packed.begin(), packed.begin() + packed.size() / 2),
       CompressionError::TruncatedStream},
      {"one byte after the end", with(kStoredHello, [](Bytes& b) { b.push_back(0); }),
       CompressionError::TrailingData},
      {"two streams", with(kStoredHello, [](Bytes& b) { b.insert(b.end(), kStoredHello.begin(), kStoredHello.end()); }),
       CompressionError::TrailingData},
      {"bad header", with(kStoredHello, [](Bytes& b) { b[0] = 0x00; }), CompressionError::CorruptStream},
      {"bad header check", with(kStoredHello, [](Bytes& b) { b[1] = 0x02; }),
       CompressionError::CorruptStream},
      {"wrong checksum", with(kStoredHello, [](Bytes& b) { b.back() ^= 0x01; }),
       CompressionError::CorruptStream},
      {"stored length mismatch", with(kStoredHello, [](Bytes& b) { b[5] = 0xFB; }),
       CompressionError::CorruptStream},
      {"reserved block type", {0x78, 0x01, 0x07, 0x00, 0x00}, CompressionError::CorruptStream},
      {"preset dictionary", {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00},
       CompressionError::CorruptStream},
      {"raw deflate without header", Bytes(packed.begin() + 2, packed.end()),
       CompressionError::CorruptStream},
  };
  for (const auto& c : cases) {
    const auto result = inflate_bytes(c.input, 1 << 20);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace brellix::support
