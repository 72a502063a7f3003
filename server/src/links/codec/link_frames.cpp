#include "links/codec/link_frames.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "encoding/cp932.h"
#include "persistence/accounts/passwords.h"
#include "protocol/link_payloads.h"
#include "support/unicode.h"

namespace brellix::links {

namespace {

constexpr std::uint16_t kWrapSet[] = {8010, 8011, 8023, 8024, 8025, 8026, 8027,
                                      8029, 8031, 8032, 214,  400};

// The room an 8003 adds around its inner payload at most: a five-digit type,
// a ten-digit route id and two spaces, reported as 16 to the caller.
constexpr std::size_t kWrapOverhead = 16;

}  // namespace

bool is_wrapped_link_type(std::uint16_t message_type) {
  return std::find(std::begin(kWrapSet), std::end(kWrapSet), message_type) != std::end(kWrapSet);
}

std::expected<protocol::SharedBytes, protocol::FrameError> encode_link_frame(
    const protocol::Message& message, std::size_t max_payload, bool big_endian) {
  auto frame = protocol::encode_frame(message, max_payload);
  if (!frame || !big_endian) return frame;
  protocol::ByteBuffer swapped(frame->size());
  swapped.append(frame->view());
  std::swap(swapped.data()[0], swapped.data()[1]);
  std::swap(swapped.data()[2], swapped.data()[3]);
  return swapped.freeze();
}

std::optional<std::string> encode_link_field(LinkTextMode mode, std::string_view text) {
  if (mode == LinkTextMode::Utf8) {
    if (!support::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  auto bytes = encoding::encode_cp932(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> decode_link_field(LinkTextMode mode, std::string_view bytes) {
  if (mode == LinkTextMode::Utf8) {
    if (!support::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  auto text = encoding::decode_cp932(bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::vector<std::string>> decode_fields_to_strings(const protocol::FieldList& fields,
                                                                 std::string_view payload,
                                                                 LinkTextMode mode) {
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const auto& field : fields) {
    auto text = decode_link_field(mode, field.in(payload));
    if (!text) {
      // A partly read payload may hold a credential: it goes as zeros.
      for (auto& earlier : texts) persistence::wipe_secret(earlier);
      return std::nullopt;
    }
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<std::vector<std::string>> decode_link_fields(LinkTextMode mode,
                                                           std::string_view payload) {
  return decode_fields_to_strings(protocol::split_fields(payload), payload, mode);
}

std::optional<std::vector<std::string>> read_link_fields(const protocol::Message& message,
                                                         std::initializer_list<std::uint16_t> types,
                                                         LinkTextMode mode) {
  if (std::find(types.begin(), types.end(), message.message_type) == types.end()) return std::nullopt;
  return decode_link_fields(mode, message.payload.view());
}

std::optional<LinkErrorNotice> parse_link_error_notice(const protocol::Message& message,
                                                       std::size_t max_payload) {
  if (message.message_type != 8015) return std::nullopt;
  const std::string_view payload = message.payload.view();
  if (payload.size() > max_payload || payload.size() <= 3 || !payload.starts_with("404 ")) {
    return std::nullopt;
  }
  const std::size_t code_end = payload.find(' ', 4);
  if (code_end == std::string_view::npos) return std::nullopt;
  const std::string_view code = payload.substr(4, code_end - 4);
  if (code.empty() || code.size() > 2 || (code.size() > 1 && code.front() == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 22 || code_end + 1 >= payload.size()) return std::nullopt;
  return LinkErrorNotice{static_cast<std::uint8_t>(value), message.payload.slice_from(code_end + 1), 404};
}

}  // namespace brellix::links
