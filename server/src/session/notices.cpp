#include "session/notices.h"

#include "protocol/text_payload.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::session {

std::string_view notice_error_text(NoticeError error) {
  return error == NoticeError::Encoding ? "text-encoding" : "payload-too-large";
}

namespace {

NoticeFrame encode_notice(std::string_view sender, std::string_view text, protocol::Encoding encoding, std::size_t max_payload) {
  auto payload = protocol::encode_text(notice_message_payload(sender, text), encoding);
  if (!payload) return std::unexpected(NoticeError::Encoding);
  auto frame = protocol::encode_frame({205, *payload}, max_payload);
  if (!frame) return std::unexpected(NoticeError::TooLarge);
  return std::optional<protocol::SharedBytes>(std::move(*frame));
}

}  // namespace

std::string notice_message_payload(std::string_view sender, std::string_view text) {
  std::string payload(sender);
  payload += ' ';
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r') {
      payload += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (ch == '\n') {
      payload += "\r\n";
    } else {
      payload += ch;
    }
  }
  return payload;
}

NoticeFrame login_notice_frame(bool enabled, std::string_view sender, std::string_view text, bool skip,
                               protocol::Encoding encoding, std::size_t max_payload) {
  if (!enabled || skip || text.empty()) return std::optional<protocol::SharedBytes>();
  return encode_notice(sender, text, encoding, max_payload);
}

NoticeFrame consent_notice_frame(std::string_view sender, std::string_view body, std::string_view accept_phrase,
                                 protocol::Encoding encoding, std::size_t max_payload) {
  if (support::trim_white_space(body).empty()) return std::optional<protocol::SharedBytes>();
  return encode_notice(sender, fill_phrase_placeholder(body, accept_phrase), encoding, max_payload);
}

std::string fill_phrase_placeholder(std::string_view body, std::string_view accept_phrase) {
  std::string text;
  constexpr std::string_view kPlaceholder = "{phrase}";
  std::size_t at = 0;
  for (;;) {
    std::size_t found = body.find(kPlaceholder, at);
    if (found == std::string_view::npos) break;
    text.append(body.substr(at, found - at));
    text.append(accept_phrase);
    at = found + kPlaceholder.size();
  }
  text.append(body.substr(at));
  return text;
}

}  // namespace brellix::session
