// Channel wire messages, each built for one recipient in that recipient's
// encoding (UTF-8 for a terminal flagged for raw text, strict CP932
// otherwise): member lines (406, 407, 408), the "Server" operator notice
// (403), channel text in its four forms, message-of-the-day lines (824) and
// the invitation pair (404, 430). A builder answers nothing when the
// recipient's encoding cannot carry a text or the frame passes the maximum
// payload; callers skip that recipient.
// Pure functions apart from reading the text catalogue; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/registered_channel.h"
#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

inline constexpr std::uint16_t kMemberJoined = 406;
inline constexpr std::uint16_t kMemberLeft = 407;
inline constexpr std::uint16_t kMemberListed = 408;

// The member a 406, 407 or 408 line is about.
struct PresenceSubject {
  std::string shown_name;
  std::uint64_t share_count = 0;  // 0 in an anonymous channel
  bool hidden = false;            // chooses recipients; not written
  std::uint8_t link_speed = 0;
};

std::optional<protocol::SharedBytes> encode_channel_member_entry(std::uint16_t message_type,
                                                                 std::string_view channel,
                                                                 const PresenceSubject& subject, protocol::Encoding encoding,
                                                                 std::uint64_t max_payload);

// 403 "channel Server <text>" with SERVER_CHANOP (a user named) or
// SERVER_CHANOP_SELF (none).
std::optional<protocol::SharedBytes> encode_server_channel_message(ProtocolLocale locale, std::string_view channel,
                                                                   std::string_view server_alias,
                                                                   std::optional<std::string_view> user_name,
                                                                   protocol::Encoding encoding, std::uint64_t max_payload);

// Forms of channel text: 0 public (403), 1 emote (824), 2 old operator say
// (404 "name [ops/channel]: text"), 3 operator text as 404 with the public
// layout.
enum class ChannelTextForm : std::uint8_t { Public = 0, Emote = 1, OldOpSay = 2, OpText404 = 3 };

std::optional<protocol::SharedBytes> encode_channel_text_frame(ChannelTextForm form, std::string_view channel,
                                                               std::string_view name, std::string_view text,
                                                               protocol::Encoding encoding, std::uint64_t max_payload);

// The 824 lines of a message of the day: comment lines (";") left out, each
// line's double quotes turned into backquotes and the line quoted.
std::vector<protocol::SharedBytes> encode_channel_motd_frames(std::string_view channel, std::string_view motd,
                                                              protocol::Encoding encoding, std::uint64_t max_payload);

struct ChannelInvite {
  std::string inviter;
  std::string channel;
  std::string topic;
  ProtocolLocale locale = ProtocolLocale::En;
};
// The 404 notice, then the 430 "inviter channel \"topic\" 0 0", not framed.
std::optional<std::array<protocol::Message, 2>> build_channel_invite_message(const ChannelInvite& invite, protocol::Encoding encoding);

// The name a recipient sees for a sender: "Cloaked/<name>" for levels 2 and
// up and "Operator" for the others when the sender is cloaked.
std::string sender_name_for_recipient(bool cloaked, std::string_view shown, UserLevel recipient_level);

}  // namespace brellix::channels
