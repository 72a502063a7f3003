#include "shares/share_frames.h"

#include <fmt/format.h>

#include <string>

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

ResultFrameOutcome frame_of(std::uint16_t message_type, std::string_view text, bool raw_text,
                            std::size_t max_payload) {
  auto payload = protocol::encode_text_payload(text, raw_text);
  if (!payload) return std::unexpected(ResultFrameError{ResultFrameError::Kind::Unencodable, {}});
  auto frame = protocol::encode_frame(protocol::Message{message_type, std::move(*payload)}, max_payload);
  if (!frame) return std::unexpected(ResultFrameError{ResultFrameError::Kind::Frame, frame.error()});
  return std::move(*frame);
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

ResultFrameOutcome encode_search_result_frame(std::uint16_t message_type, std::string_view prefix,
                                              std::string_view checksum, const ResultEntry& entry,
                                              const OwnerRecord& owner, const SearchResultOptions& options) {
  const bool show_address = owner.address && (options.reveal_address || options.asker_level >= 2);
  std::string text = fmt::format("{}\"{}\" {} {} {} {} {} {} {} {}", prefix, entry.filename, checksum, entry.size,
                                 entry.bitrate, entry.frequency, entry.duration, owner.nickname,
                                 show_address ? *owner.address : 0u, owner.link_type);
  if (options.show_queue) text += " " + queue_figure(owner);
  if (options.show_software) text += " " + software_field(owner.client_software);
  return frame_of(message_type, text, options.raw_text, options.max_payload);
}

ResultFrameOutcome encode_search_end_frame(std::size_t max_payload) {
  return frame_of(kSearchEndType, {}, true, max_payload);
}

ResultFrameOutcome encode_browse_entry_frame(const ResultEntry& entry, std::string_view nickname, bool raw_text,
                                             std::size_t max_payload) {
  const std::string text = fmt::format("{} \"{}\" {} {} {} {} {}", nickname, entry.filename, kZeroChecksum, entry.size,
                                       entry.bitrate, entry.frequency, entry.duration);
  return frame_of(kBrowseEntryType, text, raw_text, max_payload);
}

ResultFrameOutcome encode_browse_end_address_frame(std::string_view nickname, std::uint32_t address, bool raw_text,
                                                   std::size_t max_payload) {
  return frame_of(kBrowseEndType, fmt::format("{} {}", nickname, address), raw_text, max_payload);
}

ResultFrameOutcome encode_browse_end_frame(std::string_view text, bool raw_text, std::size_t max_payload) {
  return frame_of(kBrowseEndType, text, raw_text, max_payload);
}

}  // namespace brellix::shares
