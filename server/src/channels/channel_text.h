// Channel text: public messages (403), emotes (824) and operators-only texts
// (403, 824 or 404) from local members, linked servers and guild peers, and
// the channel's message of the day on request. Each delivery checks the text
// under the registry mutex, cuts public texts and emotes once, in the
// sender's encoding, to the policy's byte limit, builds each recipient's frame
// in that recipient's encoding, hands the log line over and pushes the frames
// into the members' queues before it lets go of the mutex (pushes never
// wait). Frames that are equal for several recipients (same encoding, same
// shown sender) are built once and shared.
// Any thread; only the registry mutex is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_frames.h"
#include "channels/channel_registry.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

// A text that was not delivered: a refusal code (the caller answers the
// sender) or a failure (Encoding when the cut failed, LockPoisoned).
struct TextFailure {
  std::uint8_t refusal = 0;
  std::optional<ChannelMembershipError> error;

  static TextFailure refused(std::uint8_t code) { return {code, std::nullopt}; }
  static TextFailure failed(ChannelMembershipError e) { return {0, e}; }
  bool is_refusal() const { return !error.has_value(); }
  friend bool operator==(const TextFailure&, const TextFailure&) = default;
};

template <typename T>
using TextResult = std::expected<T, TextFailure>;

struct ChannelTextDelivered {
  std::string channel_name;   // as decoded
  std::string relay_payload;  // as decoded, or rebuilt by the shouting rule
};

struct ChannelTextChecked {
  std::string key;
  std::string channel_name;  // the stored display name
  std::string text;          // cut to the byte limit
};

struct LocalChannelText {
  SessionKey session;
  std::string_view channel;        // wire bytes
  std::string_view text;           // wire bytes; emotes keep their quotes
  std::string_view relay_payload;  // wire bytes
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::uint16_t byte_limit = 8192;
  bool silenced = false;
};

// Refusals: 1 not allowed (silenced, or moderated without operator or
// voice), 2 text or payload not decodable, 3 bad or unknown channel, not a
// member, or a refused text.
TextResult<ChannelTextDelivered> deliver_channel_text(const ChannelContext& context, const LocalChannelText& text,
                                                      bool prevent_shouting);
TextResult<ChannelTextDelivered> deliver_channel_emote(const ChannelContext& context, const LocalChannelText& text,
                                                       bool prevent_shouting);
TextResult<ChannelTextChecked> check_channel_text(const ChannelContext& context, const LocalChannelText& text);
TextResult<ChannelTextChecked> check_channel_emote(const ChannelContext& context, const LocalChannelText& text,
                                                   bool rtf_allowed);

struct LinkedChannelText {
  std::uint16_t message_type = 403;  // 402, 403 or 824
  std::string_view sender;           // text
  UserLevel level = 1;
  bool cloaked = false;
  bool gate = true;
  std::string_view channel;  // bytes in the given encoding
  std::string_view text;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::uint16_t byte_limit = 8192;
  bool rtf_allowed = false;
};
// Refusals: 3 gate closed, bad or unknown channel, refused text or type;
// 2 text not decodable.
TextResult<std::monostate> fan_out_linked_channel_text(const ChannelContext& context, const LinkedChannelText& text);

struct OperatorText {
  std::string_view sender;  // text
  UserLevel level = 0;
  bool cloaked = false;
  std::string_view channel;        // bytes
  std::string_view text;           // bytes
  std::string_view relay_payload;  // bytes (local senders)
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool emote = false;
  bool old_op_say = false;
};
// Refusals: 1 bad or unknown channel, 2 not a channel operator, 3 not
// decodable, 4 emote form without a cased character.
TextResult<ChannelTextDelivered> deliver_channel_ops_text(const ChannelContext& context, const OperatorText& text);
TextResult<std::monostate> deliver_linked_channel_ops_text(const ChannelContext& context, const OperatorText& text);

// The byte length of the longest prefix of whole characters whose encoded
// length is at most `limit`; Encoding when a character within (or the first
// one past) that prefix cannot be encoded.
MembershipResult<std::size_t> cut_text_to_encoded_limit(std::string_view text, protocol::Encoding encoding, std::size_t limit);

bool is_rtf_free_or_allowed(std::string_view bytes, protocol::Encoding encoding, bool allowed);
bool list_contains_folded_name(const std::vector<std::string>& names, std::string_view folded_nickname);

}  // namespace brellix::channels
