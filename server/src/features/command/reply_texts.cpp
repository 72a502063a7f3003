#include "features/command/reply_texts.h"

#include <chrono>

#include "features/command/notice_frames.h"
#include "features/command/privileged_actor.h"
#include "protocol/text_payload.h"
#include "protocol/frame.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

std::string protocol_text(const Execution& execution, texts::Key key) {
  return std::string(texts::lookup_protocol_text(key, execution.runtime.locale));
}

std::optional<protocol::SharedBytes> raw_frame(const Execution& execution, std::uint16_t type,
                                               std::string_view payload) {
  auto frame = protocol::encode_frame({type, protocol::SharedBytes::copy_of(payload)}, execution.runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

registry::EncodedFrames route_text(const Execution& execution, const session_command::SessionCommand& command,
                                   bool quiet, std::string_view text) {
  return route_lines(execution, command, quiet, {std::string(text)});
}

registry::EncodedFrames route_lines(const Execution& execution, const session_command::SessionCommand& command,
                                    bool quiet, const std::vector<std::string>& lines) {
  registry::EncodedFrames frames;
  const protocol::Encoding encoding = command.encoding;
  const auto source = features::reply_source_of(command);
  for (const auto& line : lines) {
    // The frames carry the line in the sender's encoding; one that has no
    // form there is left out.
    auto encoded = protocol::encode_text(line, command.encoding);
    if (!encoded) continue;
    for (auto& frame : features::build_server_text_frames(execution.runtime, quiet, source, encoded->view(), encoding)) {
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

registry::EncodedFrames permission_denied_text(const Execution& execution,
                                               const session_command::SessionCommand& command, bool quiet) {
  return route_text(execution, command, quiet, protocol_text(execution, texts::Key::PERMISSION_DENIED_BODY));
}

std::uint64_t current_unix_time() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string format_online_time(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = (seconds / 60) % 60;
  const std::uint64_t secs = seconds % 60;
  auto two = [](std::uint64_t value) {
    std::string out = std::to_string(value);
    return value < 10 ? "0" + out : out;
  };
  if (hours % 24 == 0) return std::to_string(minutes) + ":" + two(secs);
  return std::to_string(hours % 24) + ":" + two(minutes) + ":" + two(secs);
}

}  // namespace brellix::features
