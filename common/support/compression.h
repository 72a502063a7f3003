// zlib (RFC 1950) deflate and inflate, and gzip (RFC 1952) deflate. Inflate has a hard output cap and
// insists that the compressed stream ends exactly at the end of the input.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace brellix::support {

enum class CompressionError : std::uint8_t {
  InvalidLevel,
  CorruptStream,
  TruncatedStream,
  TrailingData,
  OutputTooLarge,
  Internal,
};

// level 0 to 9.
std::expected<std::vector<std::uint8_t>, CompressionError> deflate_bytes(
    std::span<const std::uint8_t> input, int level);

// The same stream in the gzip wrapper (RFC 1952), as HTTP's
// "Content-Encoding: gzip" carries it.
std::expected<std::vector<std::uint8_t>, CompressionError> gzip_bytes(std::span<const std::uint8_t> input, int level);

// Fails with OutputTooLarge as soon as the output would exceed max_output,
// TruncatedStream when the input ends before the stream does, TrailingData
// when bytes follow the end of the stream.
std::expected<std::vector<std::uint8_t>, CompressionError> inflate_bytes(
    std::span<const std::uint8_t> input, std::size_t max_output);

}  // namespace brellix::support
