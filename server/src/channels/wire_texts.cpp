#include "channels/wire_texts.h"

#include "encoding/cp932.h"
#include "protocol/text_payload.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

using texts::Key;

bool is_cp932_lead(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

// The longest head of whole CP932 characters of at most `room` bytes.
std::size_t cp932_head(std::string_view text, std::size_t room) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t width = is_cp932_lead(static_cast<unsigned char>(text[at])) ? 2 : 1;
    if (at + width > room || at + width > text.size()) break;
    at += width;
  }
  return at;
}

WireText wire(std::string_view text, protocol::Encoding encoding) {
  auto bytes = protocol::encode_text(text, encoding);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

WireText looked_up(Key key, ProtocolLocale locale, protocol::Encoding encoding) {
  return wire(texts::lookup_protocol_text(key, locale), encoding);
}

std::optional<std::string> reply_bytes(Key key, ProtocolLocale locale, protocol::Encoding encoding) {
  auto bytes = protocol::encode_text(texts::lookup_protocol_text(key, locale), encoding);
  if (!bytes) return std::nullopt;
  return bytes->to_string();
}

}  // namespace

WireText fit_text_in_template(const TextTemplate& text_template, std::string_view text, protocol::Encoding encoding,
                              std::uint64_t limit) {
  auto encoded = protocol::encode_text(text, encoding);
  if (!encoded) return std::nullopt;
  return fit_encoded_text_in_template(text_template, encoded->view(), encoding, limit);
}

WireText fit_encoded_text_in_template(const TextTemplate& text_template, std::string_view encoded_text, protocol::Encoding encoding,
                                      std::uint64_t limit) {
  auto prefix = protocol::encode_text(text_template.prefix, encoding);
  auto suffix = protocol::encode_text(text_template.suffix, encoding);
  if (!prefix || !suffix) return std::nullopt;
  const std::uint64_t fixed = prefix->size() + suffix->size();
  if (fixed > limit) return std::nullopt;
  const std::uint64_t room = limit - fixed;
  std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(room, encoded_text.size()));
  if (encoding == protocol::Encoding::Utf8) {
    if (support::is_valid_utf8(encoded_text)) {
      while (cut > 0 && !support::is_valid_utf8(encoded_text.substr(0, cut))) --cut;
    }
  } else if (encoding::decode_cp932(encoded_text)) {
    cut = cp932_head(encoded_text, static_cast<std::size_t>(std::min<std::uint64_t>(room, encoded_text.size())));
  }
  protocol::ByteBuffer payload(prefix->size() + cut + suffix->size());
  payload.append(prefix->view());
  payload.append(encoded_text.substr(0, cut));
  payload.append(suffix->view());
  return payload.freeze();
}

std::string quote_field_if_spaced(std::string_view text) {
  if (support::trim_white_space(text).empty()) {
    // An empty text, or white space only (the ideographic space included).
    bool only_white = true;
    std::size_t offset = 0;
    while (offset < text.size()) {
      const auto code_point = support::next_code_point(text, offset);
      if (!code_point || !support::is_white_space(*code_point)) {
        only_white = false;
        break;
      }
    }
    if (only_white) return "\"\"";
  }
  if (text.find(' ') != std::string_view::npos) return "\"" + std::string(text) + "\"";
  return std::string(text);
}

WireText render_role_download_refusal(ProtocolLocale locale, std::string_view role, protocol::Encoding encoding) {
  return wire(texts::render_protocol_text(Key::TRANSFER_LEECH, locale, {{"role_display_name", role}}), encoding);
}

WireText render_both_firewalled_notice(ProtocolLocale locale, std::optional<std::string_view> target, protocol::Encoding encoding) {
  return wire(texts::render_protocol_text(Key::DIRECT_BROWSE_FIREWALL, locale, {{"target", target.value_or("$1")}}),
              encoding);
}

WireText render_leech_denied_text(ProtocolLocale locale, protocol::Encoding encoding) {
  return looked_up(Key::DIRECT_BROWSE_LEECH, locale, encoding);
}
WireText render_both_firewalled_text(ProtocolLocale locale, protocol::Encoding encoding) {
  return looked_up(Key::TRANSFER_FIREWALL, locale, encoding);
}
WireText render_own_share_refusal(ProtocolLocale locale, protocol::Encoding encoding) {
  return looked_up(Key::TRANSFER_OWN_SHARE, locale, encoding);
}
WireText render_points_shortage_text(ProtocolLocale locale, std::int64_t credit, bool firewalled, protocol::Encoding encoding) {
  const auto credit_text = std::to_string(credit);
  return wire(texts::render_protocol_text(firewalled ? Key::POINT_FIREWALL_DOWNLOAD_REFUSED : Key::POINT_DOWNLOAD_REFUSED,
                                          locale, {{"credit", credit_text}}),
              encoding);
}

std::optional<std::string> ProtocolReplyTexts::join_refusal_text(ChannelMembershipError code, protocol::Encoding encoding) const {
  switch (code) {
    case ChannelMembershipError::InvalidChannel: return reply_bytes(Key::INVALID_CHANNEL, locale_, encoding);
    case ChannelMembershipError::DynamicCreateDenied: return reply_bytes(Key::CHANNEL_CREATE_DENIED, locale_, encoding);
    case ChannelMembershipError::TooManyChannels: return reply_bytes(Key::TOO_MANY_CHANNELS, locale_, encoding);
    case ChannelMembershipError::ChannelFull: return reply_bytes(Key::CHANNEL_FULL, locale_, encoding);
    case ChannelMembershipError::PermissionDenied: return reply_bytes(Key::PERMISSION_DENIED_BODY, locale_, encoding);
    default: return std::nullopt;
  }
}

}  // namespace brellix::channels
