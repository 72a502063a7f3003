#include "features/command/prepared_frames.h"

#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

std::optional<protocol::SharedBytes> cp932_login_error_frame(std::string_view text, std::uint64_t max_payload) {
  auto payload = protocol::encode_text(text, protocol::Encoding::Cp932);
  if (!payload) return std::nullopt;
  auto frame = protocol::login_error_frame(payload->view(), max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace

PreparedFrames prepare_reply_frames(settings::ProtocolLocale locale, std::uint64_t max_payload) {
  using texts::Key;
  auto notice = [&](Key key) {
    return protocol::error_text_frame(texts::lookup_protocol_text(key, locale), protocol::Encoding::Cp932, max_payload);
  };
  PreparedFrames frames;
  frames.only_registered_login = cp932_login_error_frame(texts::lookup_protocol_text(Key::UNREGISTERED_AUTH_REJECTION, locale), max_payload);
  frames.invalid_login = cp932_login_error_frame(texts::lookup_protocol_text(Key::WRONG_PASSWORD_REJECTION, locale), max_payload);
  frames.invalid_arguments = notice(Key::SHARE_INVALID_ARGUMENTS);
  frames.invalid_speed = notice(Key::SET_SPEED_INVALID_SPEED);
  if (auto changed = texts::render_set_pass_changed_cp932(locale)) {
    if (auto frame = protocol::error_frame(changed->view(), max_payload)) {
      frames.password_changed = std::move(*frame);
    }
  }
  frames.invalid_arguments_text = std::string(texts::lookup_protocol_text(Key::SHARE_INVALID_ARGUMENTS, locale));
  return frames;
}

std::optional<protocol::SharedBytes> invalid_arguments_frame(const PreparedFrames& frames, protocol::Encoding encoding,
                                                             std::uint64_t max_payload) {
  if (encoding == protocol::Encoding::Cp932) return frames.invalid_arguments;
  return protocol::error_text_frame(frames.invalid_arguments_text, protocol::Encoding::Utf8, max_payload);
}

}  // namespace brellix::features
