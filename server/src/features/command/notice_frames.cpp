#include "features/command/notice_frames.h"

#include "observability/event_line.h"
#include "protocol/channel_talk.h"
#include "protocol/text_payload.h"
#include "settings/store/settings_control.h"
#include "support/unicode.h"

namespace brellix::features {
namespace {

std::string lower_or_same(std::string_view text) {
  auto lowered = support::lowercase_utf8(text);
  return lowered ? std::move(*lowered) : std::string(text);
}

}  // namespace

NoticeContext notice_context_from_session(const CommandRuntime& runtime) {
  return NoticeContext{runtime.operation_log, runtime.server_name, runtime.registry, runtime.settings,
                       runtime.max_payload};
}

std::optional<protocol::SharedBytes> build_server_text_frame(const CommandRuntime& runtime,
                                                             const ServerTextSource& source, std::string_view text,
                                                             protocol::Encoding encoding) {
  if (const auto* service = std::get_if<ServiceNick>(&source)) {
    auto frame = protocol::encode_server_private_frame(service_nick(*service), text, runtime.max_payload);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
  const auto& channel = std::get<ChannelSource>(source).channel;
  auto name = protocol::encode_text(channel, encoding);
  if (!name) return std::nullopt;
  auto frame = protocol::encode_public_message_frame(name->view(), "Server", text, runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

registry::EncodedFrames build_server_text_frames(const CommandRuntime& runtime, bool error_excluded,
                                                 const std::optional<ServerTextSource>& source,
                                                 std::string_view text, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (source) {
    if (auto frame = build_server_text_frame(runtime, *source, text, encoding)) {
      frames.reserve(1);
      frames.push_back(std::move(*frame));
    }
    return frames;
  }
  // A plain error is what the ERROR category governs.
  if (error_excluded) return frames;
  if (auto frame = protocol::error_frame(text, runtime.max_payload)) {
    frames.reserve(1);
    frames.push_back(std::move(*frame));
  }
  return frames;
}

PrivilegedOutcome build_target_text_frames(const CommandRuntime& runtime, const CommandActor& actor,
                                        std::optional<std::string_view> text,
                                        const std::optional<ServerTextSource>& source, protocol::Encoding encoding) {
  PrivilegedOutcome outcome{{}, OutcomeCode::Refused};
  if (!text) return outcome;
  bool error_excluded = false;
  if (actor.session && runtime.registry) {
    auto brief = runtime.registry->summarize_session(*actor.session);
    if (brief && *brief) error_excluded = (*brief)->mode_error;
  }
  outcome.replies = build_server_text_frames(runtime, error_excluded, source, *text, encoding);
  return outcome;
}

std::optional<protocol::SharedBytes> channel_line_frame(const CommandRuntime& runtime, std::string_view channel,
                                                        std::string line, protocol::Encoding encoding) {
  auto encoded = protocol::encode_text(line, encoding);
  if (!encoded) {
    observability::write_event_line("BRELLIX_CHANNEL_TEXT_DEGRADED error_id=line-encoding");
    return std::nullopt;
  }
  auto name = protocol::encode_text(channel, encoding);
  if (!name) return std::nullopt;
  auto frame = protocol::encode_public_message_frame(name->view(), "Server", encoded->view(), runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

registry::EncodedFrames build_channel_text_frames(const CommandRuntime& runtime, std::string_view channel,
                                                  const std::vector<std::string>& lines, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  frames.reserve(lines.size());
  for (const auto& line : lines) {
    if (auto frame = channel_line_frame(runtime, channel, line, encoding)) frames.push_back(std::move(*frame));
  }
  return frames;
}

void send_reply_line(const CommandRuntime& runtime, std::string_view text) {
  if (!runtime.reply_lines) return;
  (void)runtime.reply_lines->send(std::string(text));
}

bool target_session_matches(const CommandRuntime& runtime, const CommandActor& actor, std::string_view nick,
                            std::uint64_t level) {
  if (!actor.session) return true;
  if (!runtime.registry) return false;
  // A withdrawn terminal is still summarised; only a live one counts here.
  auto snapshot = runtime.registry->snapshot_session(*actor.session);
  if (!snapshot || !*snapshot || !(*snapshot)->is_open()) return false;
  const auto& identity = (*snapshot)->identity();
  return identity.nick == nick && identity.level == level;
}

bool target_identity_matches(const CommandRuntime& runtime, const CommandActor& actor, std::string_view nick,
                             std::uint64_t level, const std::optional<registry::OwningLink>& origin) {
  if (actor.session) return target_session_matches(runtime, actor, nick, level);
  if (origin) {
    if (!runtime.egress) return false;
    auto resolved = runtime.egress->resolve_named_target(nick);
    if (!resolved) return false;
    const auto* remote = std::get_if<registry::RemoteNamedTarget>(&*resolved);
    return remote != nullptr && remote->level == level && remote->owner == *origin;
  }
  if (level != registry::kLevelConsole) return false;
  auto console = read_console_name(runtime);
  return lower_or_same(nick) == lower_or_same(console);
}

}  // namespace brellix::features
