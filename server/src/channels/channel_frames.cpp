#include "channels/channel_frames.h"

#include "protocol/channel_membership.h"
#include "protocol/channel_talk.h"
#include "protocol/text_payload.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

std::optional<protocol::SharedBytes> encoded(std::string_view text, protocol::Encoding encoding) {
  auto bytes = protocol::encode_text(text, encoding);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

template <typename T, typename E>
std::optional<T> ok(std::expected<T, E> value) {
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<protocol::SharedBytes> encode_channel_member_entry(std::uint16_t message_type,
                                                                 std::string_view channel,
                                                                 const PresenceSubject& subject, protocol::Encoding encoding,
                                                                 std::uint64_t max_payload) {
  const auto channel_bytes = encoded(channel, encoding);
  if (!channel_bytes) return std::nullopt;
  const auto name_bytes = encoded(subject.shown_name, encoding);
  if (!name_bytes) return std::nullopt;
  return ok(protocol::encode_channel_member_frame(message_type, channel_bytes->view(), name_bytes->view(),
                                                  subject.share_count, subject.link_speed, max_payload));
}

std::optional<protocol::SharedBytes> encode_server_channel_message(ProtocolLocale locale, std::string_view channel,
                                                                   std::string_view server_alias,
                                                                   std::optional<std::string_view> user_name,
                                                                   protocol::Encoding encoding, std::uint64_t max_payload) {
  const auto text_bytes = texts::render_server_chanop_bytes(locale, server_alias, user_name, channel, encoding);
  if (!text_bytes) return std::nullopt;
  const auto channel_bytes = encoded(channel, encoding);
  if (!channel_bytes) return std::nullopt;
  return ok(protocol::encode_public_message_frame(channel_bytes->view(), "Server", text_bytes->view(), max_payload));
}

std::optional<protocol::SharedBytes> encode_channel_text_frame(ChannelTextForm form, std::string_view channel,
                                                               std::string_view name, std::string_view text,
                                                               protocol::Encoding encoding, std::uint64_t max_payload) {
  if (form == ChannelTextForm::OldOpSay) {
    std::string line;
    line.reserve(name.size() + channel.size() + text.size() + 10);
    line.append(name).append(" [ops/").append(channel).append("]: ").append(text);
    const auto bytes = encoded(line, encoding);
    if (!bytes) return std::nullopt;
    return ok(protocol::error_frame(bytes->view(), max_payload));
  }
  const auto channel_bytes = encoded(channel, encoding);
  const auto name_bytes = encoded(name, encoding);
  const auto text_bytes = encoded(text, encoding);
  if (!channel_bytes || !name_bytes || !text_bytes) return std::nullopt;
  switch (form) {
    case ChannelTextForm::Public:
      return ok(protocol::encode_public_message_frame(channel_bytes->view(), name_bytes->view(), text_bytes->view(),
                                                      max_payload));
    case ChannelTextForm::Emote:
      return ok(protocol::encode_channel_emote_frame(channel_bytes->view(), name_bytes->view(), text_bytes->view(),
                                                     max_payload));
    default: {
      std::string payload;
      payload.reserve(channel_bytes->size() + name_bytes->size() + text_bytes->size() + 2);
      payload.append(channel_bytes->view()).append(" ").append(name_bytes->view()).append(" ").append(
          text_bytes->view());
      return ok(protocol::error_frame(payload, max_payload));
    }
  }
}

std::vector<protocol::SharedBytes> encode_channel_motd_frames(std::string_view channel, std::string_view motd,
                                                              protocol::Encoding encoding, std::uint64_t max_payload) {
  std::vector<protocol::SharedBytes> frames;
  std::size_t at = 0;
  while (at < motd.size()) {
    auto end = motd.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = motd.size();
    auto line = motd.substr(at, end - at);
    at = last ? motd.size() : end + 1;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == ';') continue;
    std::string quoted;
    quoted.reserve(line.size() + 2);
    quoted.push_back('"');
    for (const char c : line) quoted.push_back(c == '"' ? '`' : c);
    quoted.push_back('"');
    if (auto frame = encode_channel_text_frame(ChannelTextForm::Emote, channel, "Server", quoted, encoding, max_payload)) {
      frames.push_back(std::move(*frame));
    }
  }
  return frames;
}

std::optional<std::array<protocol::Message, 2>> build_channel_invite_message(const ChannelInvite& invite, protocol::Encoding encoding) {
  const auto inviter = encoded(invite.inviter, encoding);
  const auto channel = encoded(invite.channel, encoding);
  const auto topic = encoded(invite.topic, encoding);
  if (!inviter || !channel || !topic) return std::nullopt;
  const auto notice_text = texts::render_protocol_text(texts::Key::CHANNEL_INVITE_NOTICE, invite.locale,
                                                       {{"channel", invite.channel}, {"inviter", invite.inviter}});
  const auto notice = encoded(notice_text, encoding);
  if (!notice) return std::nullopt;
  return std::array<protocol::Message, 2>{
      protocol::error_message(*notice),
      protocol::encode_430_message(inviter->view(), channel->view(), topic->view())};
}

std::string sender_name_for_recipient(bool cloaked, std::string_view shown, UserLevel recipient_level) {
  if (!cloaked) return std::string(shown);
  if (recipient_level >= 2) return "Cloaked/" + std::string(shown);
  return "Operator";
}

}  // namespace brellix::channels
