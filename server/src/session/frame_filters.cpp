#include "session/frame_filters.h"

#include <span>
#include <vector>

#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
#include "support/compression.h"

namespace brellix::session {

namespace {

constexpr int kCompressionLevel = 6;

// The bytes of one frame inside the buffer, header included.
struct FrameSpan {
  std::uint16_t message_type;
  std::size_t payload_length;
  std::string_view whole;
};

// Splits off the next frame; nothing (cursor unchanged) at a tail.
std::optional<FrameSpan> next_frame_span(std::string_view& cursor) {
  std::string_view before = cursor;
  auto frame = protocol::split_frame(cursor);
  if (!frame) return std::nullopt;
  std::size_t whole = before.size() - cursor.size();
  return FrameSpan{frame->message_type, frame->payload.size(), before.substr(0, whole)};
}

void report_tail(std::string_view identity, std::size_t length) {
  observability::write_event_line("BRELLIX_FRAME_UNPARSED_TAIL {} bytes={}", identity, length);
}

// Appends the run as one container, or unchanged; true when compressed.
bool compress_frame_run(protocol::ByteBuffer& out, std::string_view run, std::size_t limit,
                        std::size_t threshold) {
  if (run.empty()) return false;
  if (run.size() >= threshold) {
    std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(run.data()), run.size());
    auto packed = support::deflate_bytes(input, kCompressionLevel);
    if (packed && packed->size() <= limit && packed->size() + 4 < run.size()) {
      std::uint8_t header[4] = {static_cast<std::uint8_t>(packed->size() & 0xFF),
                                static_cast<std::uint8_t>(packed->size() >> 8),
                                static_cast<std::uint8_t>(9230 & 0xFF), static_cast<std::uint8_t>(9230 >> 8)};
      out.append(std::span<const std::uint8_t>(header, 4));
      out.append(std::span<const std::uint8_t>(packed->data(), packed->size()));
      return true;
    }
  }
  out.append(run);
  return false;
}

}  // namespace

bool is_compressible_type(std::uint16_t t) {
  return t == 201 || t == 202 || t == 212 || t == 213 || t == 9275;
}

bool has_oversize_or_tail(const protocol::SharedBytes& bytes, std::size_t limit) {
  std::string_view cursor = bytes.view();
  while (auto frame = next_frame_span(cursor)) {
    if (frame->payload_length > limit) return true;
  }
  return !cursor.empty();
}

std::optional<protocol::SharedBytes> filter_oversize_frames(const protocol::SharedBytes& bytes, std::size_t limit,
                                                            MessageTypeSet& reported, std::string_view identity) {
  std::string_view cursor = bytes.view();
  bool oversize = false;
  while (auto frame = next_frame_span(cursor)) {
    if (frame->payload_length > limit) {
      oversize = true;
      break;
    }
  }
  if (!oversize) {
    if (!cursor.empty()) report_tail(identity, cursor.size());
    return std::nullopt;
  }
  protocol::ByteBuffer out(bytes.size());
  cursor = bytes.view();
  while (auto frame = next_frame_span(cursor)) {
    if (frame->payload_length > limit) {
      if (!reported.test(frame->message_type)) {
        reported.set(frame->message_type);
        observability::write_event_line("BRELLIX_FRAME_OVERSIZE_DROPPED {} message_type={} payload_bytes={} limit={}",
                                        identity, frame->message_type, frame->payload_length, limit);
      }
      continue;
    }
    out.append(frame->whole);
  }
  if (!cursor.empty()) {
    report_tail(identity, cursor.size());
    out.append(cursor);
  }
  return out.freeze();
}

std::optional<protocol::SharedBytes> compress_frame_runs(const protocol::SharedBytes& bytes, std::size_t limit,
                                                         std::size_t threshold) {
  std::string_view all = bytes.view();
  std::string_view cursor = all;
  protocol::ByteBuffer out(bytes.size());
  bool compressed = false;
  // The run is a stretch [run_begin, run_end) of the input.
  std::size_t run_begin = 0;
  std::size_t run_end = 0;
  auto finish_run = [&] {
    compressed |= compress_frame_run(out, all.substr(run_begin, run_end - run_begin), limit, threshold);
    run_begin = run_end;
  };
  while (auto frame = next_frame_span(cursor)) {
    std::size_t start = static_cast<std::size_t>(frame->whole.data() - all.data());
    std::size_t end = start + frame->whole.size();
    if (is_compressible_type(frame->message_type) && frame->whole.size() <= limit) {
      if ((run_end - run_begin) + frame->whole.size() > limit) {
        finish_run();
        run_begin = start;
      }
      run_end = end;
      continue;
    }
    finish_run();
    out.append(frame->whole);
    run_begin = run_end = end;
  }
  finish_run();
  out.append(cursor);
  if (!compressed) return std::nullopt;
  return out.freeze();
}

std::optional<std::uint16_t> last_whole_frame_type(std::string_view bytes) {
  return protocol::last_frame_type(bytes);
}

}  // namespace brellix::session
