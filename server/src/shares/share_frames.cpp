#include "shares/share_frames.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "encoding/cp932.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"

namespace brellix::shares {

std::string describe_share_query_frame_error(const protocol::FrameError& error) {
  return "share query frame error: " + std::string(protocol::describe(error));
}

std::string describe(const ResultFrameError& error) {
  if (error.kind == ResultFrameError::Kind::Unencodable) {
    return "share query wire text cannot be represented by the selected encoding";
  }
  return describe_share_query_frame_error(error.frame);
}
namespace {

// CP932 payloads up to this many bytes are encoded on the stack, so that a
// frame costs one allocation, its own.
constexpr std::size_t kStackPayloadBytes = 2048;

// A frame's header: the payload's length and the type, little-endian.
void write_frame_header(std::uint8_t* at, std::size_t payload_size, std::uint16_t message_type) {
  at[0] = static_cast<std::uint8_t>(payload_size & 0xff);
  at[1] = static_cast<std::uint8_t>(payload_size >> 8);
  at[2] = static_cast<std::uint8_t>(message_type & 0xff);
  at[3] = static_cast<std::uint8_t>(message_type >> 8);
}

// The header and payload of one frame appended to `out`, with the checks of
// the frame encoder in its order; `out` is left as it was on an error.
std::expected<void, ResultFrameError> append_framed(protocol::ByteBuffer& out, std::uint16_t message_type,
                                                    std::string_view payload, std::size_t max_payload) {
  auto frame_error = [](protocol::FrameError error) {
    return std::unexpected(ResultFrameError{ResultFrameError::Kind::Frame, error});
  };
  if (max_payload > protocol::kWireMaxPayload) return frame_error(protocol::FrameError::max_payload_exceeds_wire_limit(max_payload));
  if (payload.size() > max_payload) return frame_error(protocol::FrameError::payload_too_large(payload.size(), max_payload));
  std::uint8_t* at = out.extend(protocol::kFrameHeaderSize + payload.size());
  write_frame_header(at, payload.size(), message_type);
  if (!payload.empty()) std::memcpy(at + protocol::kFrameHeaderSize, payload.data(), payload.size());
  return {};
}

// As frame_of, appended to `out`: a CP932 payload that fits the stack
// buffer's size is encoded straight into `out`, with no copy in between.
std::expected<void, ResultFrameError> append_frame_of(protocol::ByteBuffer& out, std::uint16_t message_type,
                                                      std::string_view text, protocol::Encoding encoding, std::size_t max_payload) {
  if (encoding == protocol::Encoding::Utf8) return append_framed(out, message_type, text, max_payload);
  const auto capacity = encoding::cp932_max_encoded_length(text.size());
  if (capacity && *capacity <= kStackPayloadBytes && max_payload <= protocol::kWireMaxPayload) {
    // Encoded in place behind room for the header, which is written once
    // the payload's length is known.
    const std::size_t start = out.size();
    std::uint8_t* at = out.extend(protocol::kFrameHeaderSize + *capacity);
    const auto written = encoding::encode_cp932_into(text, {at + protocol::kFrameHeaderSize, *capacity});
    if (!written) {
      out.truncate(start);
      return std::unexpected(ResultFrameError{ResultFrameError::Kind::Unencodable, {}});
    }
    if (*written > max_payload) {
      out.truncate(start);
      return std::unexpected(
          ResultFrameError{ResultFrameError::Kind::Frame, protocol::FrameError::payload_too_large(*written, max_payload)});
    }
    write_frame_header(at, *written, message_type);
    out.truncate(start + protocol::kFrameHeaderSize + *written);
    return {};
  }
  auto payload = protocol::encode_text(text, encoding);
  if (!payload) return std::unexpected(ResultFrameError{ResultFrameError::Kind::Unencodable, {}});
  return append_framed(out, message_type, payload->view(), max_payload);
}

ResultFrameOutcome frame_of(std::uint16_t message_type, std::string_view text, protocol::Encoding encoding,
                            std::size_t max_payload) {
  auto framed = [&](std::string_view payload) -> ResultFrameOutcome {
    auto frame = protocol::encode_typed_frame(message_type, payload, max_payload);
    if (!frame) return std::unexpected(ResultFrameError{ResultFrameError::Kind::Frame, frame.error()});
    return std::move(*frame);
  };
  if (encoding == protocol::Encoding::Utf8) return framed(text);
  const auto capacity = encoding::cp932_max_encoded_length(text.size());
  if (capacity && *capacity <= kStackPayloadBytes) {
    std::array<std::uint8_t, kStackPayloadBytes> bytes;
    const auto written = encoding::encode_cp932_into(text, {bytes.data(), *capacity});
    if (!written) return std::unexpected(ResultFrameError{ResultFrameError::Kind::Unencodable, {}});
    return framed(std::string_view(reinterpret_cast<const char*>(bytes.data()), *written));
  }
  auto payload = protocol::encode_text(text, encoding);
  if (!payload) return std::unexpected(ResultFrameError{ResultFrameError::Kind::Unencodable, {}});
  return framed(payload->view());
}

std::string queue_figure(const OwnerRecord& owner) {
  if (!owner.queue_counters) return std::string(kNoQueueFigure);
  const auto& q = *owner.queue_counters;
  const __int128 figure = static_cast<__int128>(q[0]) + static_cast<__int128>(q[1]) - static_cast<__int128>(q[2]);
  // |figure| < 2^65: split into a sign and two decimal halves.
  const bool negative = figure < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-figure) : static_cast<unsigned __int128>(figure);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

std::string software_field(std::string_view software) {
  if (software.empty()) return "\"\"";
  if (software.find(' ') != std::string_view::npos) return "\"" + std::string(software) + "\"";
  return std::string(software);
}

}  // namespace

namespace {

// The text of one search result line, as the client reads it, written at
// `out`; `queue` and `software` are the optional fields, empty when not
// shown. The format is parsed at compile time, not once per line.
template <typename Out>
Out write_search_result_text(Out out, std::string_view prefix, std::string_view checksum, const ResultEntry& entry,
                             const OwnerRecord& owner, const SearchResultOptions& options, std::string_view queue,
                             std::string_view software) {
  const bool show_address = owner.address && (options.reveal_address || options.asker_level >= 2);
  out = fmt::format_to(out, FMT_COMPILE("{}\"{}\" {} {} {} {} {} {} {} {}"), prefix, entry.filename, checksum, entry.size,
                       entry.bitrate, entry.frequency, entry.duration, owner.nickname,
                       show_address ? *owner.address : 0u, owner.link_type);
  for (const std::string_view field : {queue, software}) {
    if (field.empty()) continue;
    *out++ = ' ';
    out = std::copy(field.begin(), field.end(), out);
  }
  return out;
}

// The optional fields of a line, made only when shown; neither is empty
// when shown (an absent figure and empty software have texts of their own).
struct ShownFields {
  std::string queue;
  std::string software;
};
ShownFields shown_fields(const OwnerRecord& owner, const SearchResultOptions& options) {
  ShownFields shown;
  if (options.show_queue) shown.queue = queue_figure(owner);
  if (options.show_software) shown.software = software_field(owner.client_software);
  return shown;
}

// The line in a buffer on the stack (it grows onto the heap only for a long
// line).
fmt::memory_buffer search_result_text(std::string_view prefix, std::string_view checksum, const ResultEntry& entry,
                                      const OwnerRecord& owner, const SearchResultOptions& options,
                                      const ShownFields& shown) {
  fmt::memory_buffer text;
  write_search_result_text(std::back_inserter(text), prefix, checksum, entry, owner, options, shown.queue,
                           shown.software);
  return text;
}

// The most bytes a line takes besides its texts: the six numbers at their
// longest, the quotes and the blanks.
constexpr std::size_t kResultLineFixedBytes = 20 + 4 * 10 + 3 + 2 + 11;

}  // namespace

ResultFrameOutcome encode_search_result_frame(std::uint16_t message_type, std::string_view prefix,
                                              std::string_view checksum, const ResultEntry& entry,
                                              const OwnerRecord& owner, const SearchResultOptions& options) {
  const fmt::memory_buffer text =
      search_result_text(prefix, checksum, entry, owner, options, shown_fields(owner, options));
  return frame_of(message_type, std::string_view(text.data(), text.size()), options.encoding, options.max_payload);
}

std::expected<void, ResultFrameError> append_search_result_frame(protocol::ByteBuffer& out, std::uint16_t message_type,
                                                                 std::string_view prefix, std::string_view checksum,
                                                                 const ResultEntry& entry, const OwnerRecord& owner,
                                                                 const SearchResultOptions& options) {
  const ShownFields shown = shown_fields(owner, options);
  // A line of ASCII texts reads the same in either encoding: it is written
  // straight into `out`, behind room for the header, with no encoding pass
  // and no copy in between. Any other line is encoded as encode_search_result_frame
  // encodes it.
  const bool ascii = protocol::is_ascii(prefix) && protocol::is_ascii(entry.filename) &&
                     protocol::is_ascii(checksum) && protocol::is_ascii(owner.nickname) &&
                     protocol::is_ascii(shown.software);
  if (ascii && options.max_payload <= protocol::kWireMaxPayload) {
    const std::size_t bound = prefix.size() + entry.filename.size() + checksum.size() + owner.nickname.size() +
                              shown.queue.size() + shown.software.size() + kResultLineFixedBytes;
    const std::size_t start = out.size();
    std::uint8_t* at = out.extend(protocol::kFrameHeaderSize + bound);
    char* const text = reinterpret_cast<char*>(at + protocol::kFrameHeaderSize);
    const char* const end =
        write_search_result_text(text, prefix, checksum, entry, owner, options, shown.queue, shown.software);
    const auto length = static_cast<std::size_t>(end - text);
    if (length > options.max_payload) {
      out.truncate(start);
      return std::unexpected(ResultFrameError{ResultFrameError::Kind::Frame,
                                              protocol::FrameError::payload_too_large(length, options.max_payload)});
    }
    write_frame_header(at, length, message_type);
    out.truncate(start + protocol::kFrameHeaderSize + length);
    return {};
  }
  const fmt::memory_buffer text = search_result_text(prefix, checksum, entry, owner, options, shown);
  return append_frame_of(out, message_type, std::string_view(text.data(), text.size()), options.encoding,
                         options.max_payload);
}

ResultFrameOutcome encode_search_end_frame(std::size_t max_payload) {
  return frame_of(kSearchEndType, {}, protocol::Encoding::Utf8, max_payload);
}

ResultFrameOutcome encode_browse_entry_frame(const ResultEntry& entry, std::string_view nickname, protocol::Encoding encoding,
                                             std::size_t max_payload) {
  const std::string text = fmt::format("{} \"{}\" {} {} {} {} {}", nickname, entry.filename, kZeroChecksum, entry.size,
                                       entry.bitrate, entry.frequency, entry.duration);
  return frame_of(kBrowseEntryType, text, encoding, max_payload);
}

ResultFrameOutcome encode_browse_end_address_frame(std::string_view nickname, std::uint32_t address, protocol::Encoding encoding,
                                                   std::size_t max_payload) {
  return frame_of(kBrowseEndType, fmt::format("{} {}", nickname, address), encoding, max_payload);
}

ResultFrameOutcome encode_browse_end_frame(std::string_view text, protocol::Encoding encoding, std::size_t max_payload) {
  return frame_of(kBrowseEndType, text, encoding, max_payload);
}

}  // namespace brellix::shares
