#include "support/compression.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace brellix::support {
namespace {

// zlib counts in uInt; larger buffers are fed in slices of this size.
constexpr std::size_t kMaxSlice = std::numeric_limits<uInt>::max();
constexpr std::size_t kInitialOutput = 16 * 1024;

uInt slice_of(std::size_t remaining) {
  return static_cast<uInt>(std::min(remaining, kMaxSlice));
}

// Owns an initialised inflate or deflate stream and ends it on every path.
class ZStream {
 public:
  enum class Mode { Deflate, Inflate };
  explicit ZStream(Mode mode) : mode_(mode) {}
  ~ZStream() {
    if (ready_) {
      mode_ == Mode::Deflate ? deflateEnd(&stream_) : inflateEnd(&stream_);
    }
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  // `gzip`: the deflate stream in the gzip wrapper (RFC 1952) instead.
  int init(int level, bool gzip = false) {
    const int code = mode_ == Mode::Deflate
                         ? (gzip ? deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY)
                                 : deflateInit(&stream_, level))
                         : inflateInit(&stream_);
    ready_ = code == Z_OK;
    return code;
  }
  z_stream& operator*() { return stream_; }

 private:
  Mode mode_;
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

namespace {

std::expected<std::vector<std::uint8_t>, CompressionError> deflate_in(std::span<const std::uint8_t> input, int level,
                                                                     bool gzip) {
  if (level < 0 || level > 9) {
    return std::unexpected(CompressionError::InvalidLevel);
  }
  ZStream guard(ZStream::Mode::Deflate);
  if (guard.init(level, gzip) != Z_OK) {
    return std::unexpected(CompressionError::Internal);
  }
  z_stream& stream = *guard;
  // deflateBound is enough for the whole stream, so one buffer suffices.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(input.size())));
  std::size_t consumed = 0;
  std::size_t produced = 0;
  int code = Z_OK;
  while (code != Z_STREAM_END) {
    stream.next_in = const_cast<Bytef*>(input.data() + consumed);
    stream.avail_in = slice_of(input.size() - consumed);
    stream.next_out = out.data() + produced;
    stream.avail_out = slice_of(out.size() - produced);
    const uInt in_before = stream.avail_in;
    const uInt out_before = stream.avail_out;
    const bool last = input.size() - consumed == stream.avail_in;
    code = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += in_before - stream.avail_in;
    produced += out_before - stream.avail_out;
    if (code != Z_OK && code != Z_STREAM_END) {
      return std::unexpected(CompressionError::Internal);
    }
    if (produced == out.size() && code != Z_STREAM_END) {
      out.resize(out.size() + kInitialOutput);
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CompressionError> deflate_bytes(
    std::span<const std::uint8_t> input, int level) {
  return deflate_in(input, level, false);
}

std::expected<std::vector<std::uint8_t>, CompressionError> gzip_bytes(std::span<const std::uint8_t> input, int level) {
  return deflate_in(input, level, true);
}

std::expected<std::vector<std::uint8_t>, CompressionError> inflate_bytes(
    std::span<const std::uint8_t> input, std::size_t max_output) {
  ZStream guard(ZStream::Mode::Inflate);
  const int init_code = guard.init(0);
  if (init_code != Z_OK) {
    return std::unexpected(CompressionError::Internal);
  }
  z_stream& stream = *guard;

  // The buffer grows by doubling but never past the cap. When it is full and
  // the stream has not ended, one more byte of output means the cap is passed;
  // that byte goes into a scratch byte so nothing is allocated beyond the cap.
  std::vector<std::uint8_t> out(std::min(max_output, kInitialOutput));
  std::array<std::uint8_t, 1> probe{};
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size() && out.size() < max_output) {
      // reserve first: resize alone may round the capacity up past the cap.
      const std::size_t grown = std::min(max_output, out.size() * 2 + 1);
      out.reserve(grown);
      out.resize(grown);
    }
    const bool probing = produced == out.size();
    stream.next_in = const_cast<Bytef*>(input.data() + consumed);
    stream.avail_in = slice_of(input.size() - consumed);
    stream.next_out = probing ? probe.data() : out.data() + produced;
    stream.avail_out = probing ? 1 : slice_of(out.size() - produced);
    const uInt in_before = stream.avail_in;
    const uInt out_before = stream.avail_out;
    const int code = inflate(&stream, Z_NO_FLUSH);
    consumed += in_before - stream.avail_in;
    const std::size_t written = out_before - stream.avail_out;
    if (probing && written > 0) {
      return std::unexpected(CompressionError::OutputTooLarge);
    }
    produced += probing ? 0 : written;

    switch (code) {
      case Z_STREAM_END:
        if (consumed != input.size()) {
          return std::unexpected(CompressionError::TrailingData);
        }
        out.resize(produced);
        return out;
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // No progress: with output room left that means the input ran out.
        if (consumed == input.size()) {
          return std::unexpected(CompressionError::TruncatedStream);
        }
        break;
      case Z_NEED_DICT:
      case Z_DATA_ERROR:
        return std::unexpected(CompressionError::CorruptStream);
      default:
        return std::unexpected(CompressionError::Internal);
    }
    if (consumed == input.size() && stream.avail_out != 0) {
      // All input taken, room left for output and still no end of stream.
      return std::unexpected(CompressionError::TruncatedStream);
    }
  }
}

}  // namespace brellix::support
