#include "features/channels/channel_lines.h"

#include "channels/channel_views.h"
#include "channels/wire_texts.h"
#include "features/channels/channel_notices.h"
#include "observability/event_line.h"
#include "protocol/channel_talk.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

bool valid_channel_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::string_view kBuiltInLevelNames[] = {"Leech", "User", "Moderator", "Admin", "Elite", "Console"};

// Renders per terminal and pushes to each of the user's terminals that is
// in the channel.
template <typename Render>
bool notify_member_terminals(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                             std::string_view user, std::string_view channel, bool channel_form, Render render) {
  if (!valid_channel_name(channel) || !runtime.registry) return false;
  const auto wanted = ascii_lower(channel);
  auto terminals = runtime.registry->snapshot_user_terminals(registry::name_key(user));
  if (!terminals) {
    observability::write_event_line("BRELLIX_MULTI_LOGIN_DEGRADED error_id=channel-notice-terminals");
    return false;
  }
  bool reached = false;
  for (const auto& terminal : *terminals) {
    bool member = false;
    for (const auto& name : channels::list_session_channel_names(channels, terminal.key_copy)) {
      member = member || (valid_channel_name(name) && ascii_lower(name) == wanted);
    }
    if (!member) continue;
    const protocol::Encoding encoding = terminal.identity().encoding;
    auto text = render(encoding);
    if (!text) continue;
    auto frame = build_channel_notice_frame(channel, text->to_string(), channel_form, encoding, runtime.max_payload);
    if (!frame) continue;
    registry::OutboundItem item = registry::FramesItem{{std::move(*frame)}};
    if (registry::push_outbound(terminal.egress, std::move(item)) == registry::PushOutcome::Queued) reached = true;
  }
  return reached;
}

}  // namespace

bool notify_other_terminals_in_channel(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                       std::string_view user, std::string_view channel, const VoiceNotice& notice) {
  return notify_member_terminals(runtime, channels, user, channel, notice.channel_form, [&](protocol::Encoding encoding) {
    return texts::render_voice_notice_bytes(notice.locale, notice.actor, channel, notice.voiced, notice.by_server,
                                            encoding);
  });
}

bool notify_other_terminals_of_channel(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                       std::string_view user, std::string_view channel, const OperatorNotice& notice) {
  return notify_member_terminals(runtime, channels, user, channel, notice.channel_form, [&](protocol::Encoding encoding) {
    return texts::render_chanop_change_bytes(notice.locale, channel, !notice.removed, encoding);
  });
}

registry::EncodedFrames ping_sent_channel_frames(const CommandRuntime& runtime, std::string_view channel,
                                                 const std::vector<std::string>& servers, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  auto name = protocol::encode_text(channel, encoding);
  if (!name) return frames;
  for (const auto& server : servers) {
    auto text = texts::render_server_ping_sent_bytes(runtime.locale, server, encoding);
    if (!text) continue;
    if (auto frame = protocol::encode_public_message_frame(name->view(), "Server", text->view(), runtime.max_payload)) {
      frames.push_back(std::move(*frame));
    }
  }
  return frames;
}

std::optional<protocol::SharedBytes> source_line_frame(const CommandRuntime& runtime,
                                                       const std::optional<ServerTextSource>& source,
                                                       std::string_view line_bytes, protocol::Encoding encoding) {
  if (source) return build_server_text_frame(runtime, *source, line_bytes, encoding);
  auto frame = protocol::error_frame(line_bytes, runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<protocol::SharedBytes> text_line_frame(const CommandRuntime& runtime, const ServerTextSource& source,
                                                     std::string_view line, protocol::Encoding encoding) {
  auto encoded = protocol::encode_text(line, encoding);
  if (!encoded) return std::nullopt;
  return build_server_text_frame(runtime, source, encoded->view(), encoding);
}

std::optional<channels::MembershipResult<registry::EncodedFrames>> answer_channel_setting_query(
    const CommandRuntime& runtime, const channels::ChannelContext& channels, std::uint16_t message_type,
    std::string_view rest, std::string_view channel, protocol::Encoding encoding) {
  if (message_type != 823 && message_type != 826) return std::nullopt;
  if (rest.find_first_not_of(' ') != std::string_view::npos) return std::nullopt;
  auto snapshot = channels::find_channel_snapshot(channels, channel);
  if (!snapshot) return std::unexpected(snapshot.error());
  registry::EncodedFrames frames;
  if (!*snapshot) return frames;
  texts::Payload text;
  if (message_type == 826) {
    text = texts::render_channel_limit_current_bytes(runtime.locale, (*snapshot)->member_limit, encoding);
  } else {
    const auto level = static_cast<std::size_t>((*snapshot)->min_level);
    text = texts::render_channel_level_current_bytes(
        runtime.locale, level < std::size(kBuiltInLevelNames) ? kBuiltInLevelNames[level] : "User", encoding);
  }
  if (!text) return frames;
  if (auto frame = build_server_text_frame(runtime, ChannelSource{std::string(channel)}, text->view(), encoding)) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

registry::EncodedFrames build_offline_notice_frames(const CommandRuntime& runtime, std::string_view target,
                                                    protocol::Encoding encoding, bool suppressed) {
  registry::EncodedFrames frames;
  if (suppressed) return frames;
  channels::TextTemplate offline{
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, runtime.locale)),
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, runtime.locale))};
  auto joined = channels::fit_text_in_template(offline, target, encoding, runtime.max_payload);
  if (!joined) return frames;
  if (auto frame = protocol::error_frame(joined->view(), runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace brellix::features
