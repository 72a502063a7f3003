#include <string>
#include <utility>

#include "encoding/cp932.h"
#include "features/command/user_commands.h"
#include "features/peering/peering.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/user_info.h"
#include "registry/user_egress.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// Cuts CP932 bytes to at most `limit` without splitting a two-byte
// character (lead bytes 0x81 to 0x9F and 0xE0 to 0xFC).
std::string_view cut_cp932(std::string_view bytes, std::size_t limit) {
  std::size_t end = 0;
  while (end < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[end]);
    const std::size_t width = ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) ? 2 : 1;
    if (end + width > limit) break;
    end += width;
  }
  return bytes.substr(0, std::min(end, bytes.size()));
}

std::optional<protocol::SharedBytes> not_online_frame(const features::CommandRuntime& runtime, std::string_view raw) {
  auto prefix = protocol::encode_text(
      texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, runtime.locale), protocol::Encoding::Cp932);
  auto suffix = protocol::encode_text(
      texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, runtime.locale), protocol::Encoding::Cp932);
  if (!prefix || !suffix) return std::nullopt;
  const auto fixed = prefix->size() + suffix->size();
  if (fixed > runtime.max_payload) return std::nullopt;
  std::string payload(prefix->view());
  payload += cut_cp932(raw, runtime.max_payload - fixed);
  payload += suffix->view();
  auto frame = protocol::error_frame(payload, runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace

CommandResult run_user_speed_query(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const auto raw = command.message.payload.view();
  std::optional<registry::NickAndSpeed> found;
  // The name is CP932 whatever the session's text flag says.
  auto name = protocol::decode_text(raw, protocol::Encoding::Cp932);
  if (name && runtime.egress) {
    auto looked_up = runtime.egress->resolve_nick_and_speed(*name);
    if (!looked_up) {
      observability::write_event_line("BRELLIX_USER_SPEED_DEGRADED directory");
      co_return session_command::FrameList{};
    }
    found = std::move(*looked_up);
  }
  // A user that only a guild peer knows answers with the guild's speed. A
  // name that is no CP932 is looked up as sent: guild names are UTF-8.
  if (!found) {
    const std::string_view wanted = name ? std::string_view(*name) : raw;
    if (auto remote = features::lookup_guild_user(runtime.guild_service.get(), wanted)) {
      found = registry::NickAndSpeed{std::move(remote->name), remote->link_speed};
    }
  }
  session_command::FrameList frames;
  if (found) {
    auto stored = protocol::encode_text(found->nick, protocol::Encoding::Cp932);
    std::optional<protocol::SharedBytes> frame;
    if (stored) {
      if (auto encoded = protocol::encode_601_frame(stored->view(), found->link_speed, runtime.max_payload)) {
        frame = std::move(*encoded);
      }
    }
    if (frame) {
      frames.push_back(std::move(*frame));
    } else {
      observability::write_event_line("BRELLIX_USER_SPEED_DEGRADED response-encoding");
    }
  } else if (auto frame = not_online_frame(runtime, raw)) {
    frames.push_back(std::move(*frame));
  }
  co_return std::move(frames);
}

}  // namespace brellix::features
