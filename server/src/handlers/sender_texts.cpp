#include "handlers/sender_texts.h"

#include "protocol/frame.h"
#include "protocol/text_payload.h"

namespace brellix::handlers {
namespace {

constexpr std::uint16_t kPrivateMessage = 205;

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::expected<std::optional<protocol::SharedBytes>, effects::IdentityFrameError> sender_frame(
    std::string_view sender, std::string_view text, bool raw_text, std::uint64_t max_payload) {
  auto encoded = encode_sender_text(sender, text, raw_text);
  if (!encoded) {
    return std::unexpected(effects::IdentityFrameError{effects::IdentityFrameErrorKind::TextEncoding,
                                                       std::string(encoding::describe(encoded.error()))});
  }
  auto frame = protocol::encode_typed_frame(kPrivateMessage, *encoded, max_payload);
  if (!frame) {
    return std::unexpected(
        effects::IdentityFrameError{effects::IdentityFrameErrorKind::Frame, protocol::describe(frame.error())});
  }
  return std::optional<protocol::SharedBytes>(std::move(*frame));
}

}  // namespace

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<std::string, encoding::Cp932Error> encode_sender_text(std::string_view sender, std::string_view text,
                                                                     bool raw_text) {
  std::string whole(sender);
  whole.push_back(' ');
  whole += normalise_line_ends(text);
  auto encoded = protocol::encode_text_payload(whole, raw_text);
  if (!encoded) return std::unexpected(encoded.error());
  return encoded->to_string();
}

std::expected<std::optional<protocol::SharedBytes>, effects::IdentityFrameError> build_sender_text_frame(
    bool enabled, std::string_view sender, std::string_view text, bool raw_text, std::uint64_t max_payload) {
  if (!enabled || blank(text)) return std::optional<protocol::SharedBytes>();
  return sender_frame(sender, text, raw_text, max_payload);
}

std::expected<std::optional<protocol::SharedBytes>, effects::IdentityFrameError>
build_sender_text_frame_unless_suppressed(bool enabled, std::string_view sender, std::string_view text,
                                          bool suppressed, bool raw_text, std::uint64_t max_payload) {
  if (!enabled || suppressed || text.empty()) return std::optional<protocol::SharedBytes>();
  return sender_frame(sender, text, raw_text, max_payload);
}

}  // namespace brellix::handlers
