#include "commands/prepared_frames.h"

#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::commands {
namespace {

std::optional<protocol::SharedBytes> text_frame(std::uint16_t type, std::string_view text, bool utf8,
                                                std::uint64_t max_payload) {
  auto payload = texts::payload_of(protocol::encode_text(text, protocol::text_encoding(utf8)));
  if (!payload) return std::nullopt;
  auto frame = protocol::encode_frame({type, std::move(*payload)}, max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace

PreparedFrames prepare_reply_frames(settings::ProtocolLocale locale, std::uint64_t max_payload) {
  using texts::Key;
  auto cp932 = [&](std::uint16_t type, Key key) {
    return text_frame(type, texts::lookup_protocol_text(key, locale), false, max_payload);
  };
  PreparedFrames frames;
  frames.only_registered_login = cp932(0, Key::UNREGISTERED_AUTH_REJECTION);
  frames.invalid_login = cp932(0, Key::WRONG_PASSWORD_REJECTION);
  frames.invalid_arguments = cp932(404, Key::SHARE_INVALID_ARGUMENTS);
  frames.invalid_speed = cp932(404, Key::SET_SPEED_INVALID_SPEED);
  if (auto changed = texts::render_set_pass_changed_cp932(locale)) {
    if (auto frame = protocol::error_frame(changed->view(), max_payload)) {
      frames.password_changed = std::move(*frame);
    }
  }
  frames.invalid_arguments_text = std::string(texts::lookup_protocol_text(Key::SHARE_INVALID_ARGUMENTS, locale));
  return frames;
}

std::optional<protocol::SharedBytes> invalid_arguments_frame(const PreparedFrames& frames, bool utf8,
                                                             std::uint64_t max_payload) {
  if (!utf8) return frames.invalid_arguments;
  return text_frame(404, frames.invalid_arguments_text, true, max_payload);
}

}  // namespace brellix::commands
