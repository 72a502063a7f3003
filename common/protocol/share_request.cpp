#include "protocol/share_request.h"

#include <array>

namespace brellix::protocol {

namespace {

constexpr std::uint64_t kMaxI32 = 2147483647;
constexpr std::uint64_t kMaxI64 = 9223372036854775807ULL;

std::expected<std::uint64_t, ShareRequestError> bounded_decimal(std::string_view field,
                                                                std::uint64_t max) {
  const auto value = parse_decimal_field(field);
  if (!value || *value > max) return std::unexpected(ShareRequestError::InvalidNumber);
  return *value;
}

std::expected<ParsedShareRequest, ShareRequestError> with_no_rejections(ShareRequest request) {
  return ParsedShareRequest{std::move(request), BatchRejections{}};
}

std::expected<ParsedShareRequest, ShareRequestError> parse_share(std::string_view payload) {
  auto fields = validate_share_payload(payload);
  if (!fields) return std::unexpected(fields.error());
  if (fields->size() < 6) return std::unexpected(ShareRequestError::Malformed);
  auto entry = parse_share_entry(std::span<const std::string_view, 6>(fields->data(), 6),
                                 std::nullopt);
  if (!entry) return std::unexpected(entry.error());
  return with_no_rejections(Share{std::move(*entry)});
}

std::expected<ParsedShareRequest, ShareRequestError> parse_single_field(
    std::string_view payload, bool unshare) {
  auto fields = validate_share_payload(payload);
  if (!fields) return std::unexpected(fields.error());
  if (fields->size() != 1) return std::unexpected(ShareRequestError::Malformed);
  auto text = decode_cp932_exact((*fields)[0]);
  if (!text) return std::unexpected(text.error());
  if (unshare) return with_no_rejections(Unshare{std::string((*fields)[0]), std::move(*text)});
  return with_no_rejections(Browse{std::move(*text)});
}

// The class of a generic share: the first of these words that the
// lower-cased media type contains, in this order of precedence.
std::expected<MediaClass, ShareRequestError> media_class_of(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Word {
    std::string_view word;
    MediaClass media_class;
  };
  static constexpr std::array<Word, 6> kWords = {{{"cd", MediaClass::Cd},
                                                  {"app", MediaClass::App},
                                                  {"image", MediaClass::Image},
                                                  {"text", MediaClass::Text},
                                                  {"video", MediaClass::Video},
                                                  {"audio", MediaClass::Audio}}};
  for (const auto& w : kWords) {
    if (text.find(w.word) != std::string::npos) return w.media_class;
  }
  if (text.find("mp3") != std::string::npos) {
    return std::unexpected(ShareRequestError::Mp3NeedsShareCommand);
  }
  return std::unexpected(ShareRequestError::UnknownMediaType);
}

std::expected<ParsedShareRequest, ShareRequestError> parse_share_generic(
    std::string_view payload) {
  auto fields = validate_share_payload(payload);
  if (!fields) return std::unexpected(fields.error());
  if (fields->size() < 4) return std::unexpected(ShareRequestError::Malformed);
  auto path = decode_cp932_exact((*fields)[0]);
  if (!path) return std::unexpected(path.error());
  const auto size = bounded_decimal((*fields)[1], kMaxI64);
  if (!size) return std::unexpected(size.error());
  auto media_type = decode_cp932_exact((*fields)[3]);
  if (!media_type) return std::unexpected(media_type.error());
  const auto media_class = media_class_of(std::move(*media_type));
  if (!media_class) return std::unexpected(media_class.error());
  ShareEntry entry{std::string((*fields)[0]), std::move(*path), MediaMetadata{*media_class},
                   *size};
  return with_no_rejections(ShareGeneric{std::move(entry)});
}

std::expected<ParsedShareRequest, ShareRequestError> parse_share_batch(std::string_view payload) {
  const ShareFieldSplit split = split_share_fields(payload);
  if (split.fields.size() < 7) return std::unexpected(ShareRequestError::Malformed);
  const std::string_view directory = split.fields[0];
  if (has_control_byte(directory)) return std::unexpected(ShareRequestError::Malformed);
  if (!decode_cp932_exact(directory)) return std::unexpected(ShareRequestError::InvalidEncoding);

  ShareBatch batch;
  BatchRejections rejections;
  const std::size_t groups = (split.fields.size() - 1) / 6;
  batch.entries.reserve(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const std::string_view, 6> group(split.fields.data() + 1 + g * 6, 6);
    bool control = false;
    for (const auto field : group) control = control || has_control_byte(field);
    if (control) {
      ++rejections.malformed;
      continue;
    }
    auto entry = parse_share_entry(group, directory);
    if (entry) {
      batch.entries.push_back(std::move(*entry));
    } else if (entry.error() == ShareRequestError::InvalidEncoding) {
      ++rejections.encoding;
    } else {
      ++rejections.number;
    }
  }
  if (split.status == ShareFieldStatus::Malformed) ++rejections.malformed;
  return ParsedShareRequest{std::move(batch), rejections};
}

}  // namespace

std::expected<ShareEntry, ShareRequestError> parse_share_entry(
    std::span<const std::string_view, 6> fields, std::optional<std::string_view> directory) {
  std::string raw_path;
  if (directory) {
    raw_path.reserve(directory->size() + fields[0].size());
    raw_path.append(*directory);
  }
  raw_path.append(fields[0]);
  auto path = decode_cp932_exact(raw_path);
  if (!path) return std::unexpected(path.error());
  const auto size = bounded_decimal(fields[2], kMaxI64);
  if (!size) return std::unexpected(size.error());
  const auto bitrate = bounded_decimal(fields[3], kMaxI32);
  if (!bitrate) return std::unexpected(bitrate.error());
  const auto frequency = bounded_decimal(fields[4], kMaxI32);
  if (!frequency) return std::unexpected(frequency.error());
  const auto duration = bounded_decimal(fields[5], kMaxI32);
  if (!duration) return std::unexpected(duration.error());
  return ShareEntry{std::move(raw_path), std::move(*path),
                    Mp3Metadata{static_cast<std::uint32_t>(*bitrate),
                                static_cast<std::uint32_t>(*frequency),
                                static_cast<std::uint32_t>(*duration)},
                    *size};
}

std::expected<ParsedShareRequest, ShareRequestError> parse_share_request(const Message& message) {
  const std::string_view payload = message.payload.view();
  switch (message.message_type) {
    case 870: return parse_share_batch(payload);
    case 100: return parse_share(payload);
    case 102: return parse_single_field(payload, true);
    case 110: return with_no_rejections(UnshareAll{});
    case 200: {
      auto clauses = parse_search_query(payload);
      if (!clauses) return std::unexpected(clauses.error());
      return with_no_rejections(Search{std::move(*clauses)});
    }
    case 211: return parse_single_field(payload, false);
    case 10300: return parse_share_generic(payload);
    default: return std::unexpected(ShareRequestError::OtherType);
  }
}

std::expected<ShareRequest, ShareRequestError> parse_share_request_checked(
    const Message& message) {
  auto parsed = parse_share_request(message);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->request);
}

}  // namespace brellix::protocol
