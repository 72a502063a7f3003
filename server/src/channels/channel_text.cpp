#include "channels/channel_text.h"

#include <array>

#include "channels/anonymous_labels.h"
#include "channels/channel_log_entry.h"
#include "channels/nickname.h"
#include "encoding/cp932.h"
#include "observability/event_line.h"
#include "protocol/text_payload.h"
#include "runtime/wake_batch.h"
#include "support/unicode.h"

namespace brellix::channels {
namespace {

using observability::ChannelLogEntry;
using observability::ChannelLogEntryKind;

std::unexpected<TextFailure> refused(std::uint8_t code) { return std::unexpected(TextFailure::refused(code)); }
std::unexpected<TextFailure> failed(ChannelMembershipError e) { return std::unexpected(TextFailure::failed(e)); }

// One text to every member of a channel: the frames of the (at most four)
// kinds of recipient are built once and shared between their queues.
class FanOut {
 public:
  FanOut(const ChannelContext& context, ChannelTextForm form, std::string_view channel, std::string_view shown,
         std::string_view text, bool cloaked)
      : context_(context), form_(form), channel_(channel), shown_(shown), text_(text), cloaked_(cloaked) {}

  void deliver(const ChannelMember& member) {
    const std::size_t slot = (member.encoding == protocol::Encoding::Utf8 ? 1u : 0u) | (cloaked_ && member.level >= 2 ? 2u : 0u);
    auto& cached = frames_[slot];
    if (!cached) {
      cached.emplace(encode_channel_text_frame(form_, channel_, sender_name_for_recipient(cloaked_, shown_, member.level),
                                               text_, member.encoding, context_.max_payload));
    }
    if (!*cached) {
      ++skipped_;
      return;
    }
    // Every member record of a channel is a different terminal, so pushing
    // in member order is the grouped delivery of this batch.
    if (member.egress) push_member_frames(*member.egress, {**cached}, counters_);
  }

  // Called after the registry mutex is released.
  void report(std::string_view skipped_event, ChannelNotificationKind kind) const {
    if (skipped_ != 0) observability::write_event_line("{} recipients={}", skipped_event, skipped_);
    log_dropped_channel_notifications(counters_, kind);
  }

 private:
  const ChannelContext& context_;
  ChannelTextForm form_;
  std::string_view channel_;
  std::string_view shown_;
  std::string_view text_;
  bool cloaked_;
  std::array<std::optional<std::optional<protocol::SharedBytes>>, 4> frames_;
  registry::GroupedDeliveryCounts counters_;
  std::uint64_t skipped_ = 0;
};

constexpr std::string_view kLocalSkipped = "BRELLIX_CHANNEL_TEXT_ENCODING_SKIPPED";
constexpr std::string_view kLinkSkipped = "BRELLIX_LINK_CHANNEL_TEXT_ENCODING_SKIPPED";

std::optional<std::string> decode(std::string_view bytes, protocol::Encoding encoding) { return protocol::decode_text(bytes, encoding); }

const ChannelMember* find_member(const ChannelEntry& entry, const SessionKey& session) {
  for (const auto& member : entry.members) {
    if (member.session_key == session) return &member;
  }
  return nullptr;
}

bool is_blank(std::string_view text) { return support::trim_white_space(text).empty(); }

std::string cut(std::string_view text, std::size_t length) { return std::string(text.substr(0, length)); }

bool may_speak_in_moderated(const ChannelEntry& entry, const ChannelMember& member) {
  return is_channel_operator(entry, member.nickname, member.level) ||
         list_contains_folded_name(entry.voices, fold_nickname(member.nickname));
}

bool has_cased_character(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto code_point = support::next_code_point(text, offset);
    if (!code_point) return false;
    if (support::full_lowercase(*code_point) != support::full_uppercase(*code_point)) return true;
  }
  return false;
}

// The shouting rule: an all-capitals text from a level 0-1 sender goes out in
// small letters; true when it applied.
bool quiet_shouting(std::string& text, UserLevel level, bool prevent_shouting) {
  if (!prevent_shouting || level >= 2) return false;
  const auto upper = support::uppercase_utf8(text);
  if (!upper || *upper != text) return false;
  if (auto lower = support::lowercase_utf8(text)) text = std::move(*lower);
  return true;
}

struct DecodedText {
  std::string channel;
  std::string key;
  std::string text;
  std::string relay;
};

// Channel name (3), name rule (3), text (2), relay payload (2).
TextResult<DecodedText> decode_local(const LocalChannelText& input) {
  DecodedText decoded;
  auto channel = decode(input.channel, input.encoding);
  if (!channel || !is_valid_channel_name(*channel)) return refused(3);
  decoded.key = fold_channel_key(*channel);
  decoded.channel = std::move(*channel);
  auto text = decode(input.text, input.encoding);
  if (!text) return refused(2);
  auto relay = decode(input.relay_payload, input.encoding);
  if (!relay) return refused(2);
  decoded.text = std::move(*text);
  decoded.relay = std::move(*relay);
  return decoded;
}

}  // namespace

bool list_contains_folded_name(const std::vector<std::string>& names, std::string_view folded_nickname) {
  for (const auto& name : names) {
    if (fold_nickname(name) == folded_nickname) return true;
  }
  return false;
}

bool is_rtf_free_or_allowed(std::string_view bytes, protocol::Encoding encoding, bool allowed) {
  if (allowed) return true;
  const auto text = decode(bytes, encoding);
  return text && text->find("{\\rtf") == std::string::npos;
}

MembershipResult<std::size_t> cut_text_to_encoded_limit(std::string_view text, protocol::Encoding encoding, std::size_t limit) {
  std::size_t offset = 0;
  std::size_t total = 0;
  while (offset < text.size()) {
    std::size_t next = offset;
    const auto code_point = support::next_code_point(text, next);
    if (!code_point) return std::unexpected(ChannelMembershipError::Encoding);
    std::size_t width = next - offset;
    if (encoding == protocol::Encoding::Cp932) {
      std::array<std::uint8_t, 8> buffer{};
      const auto encoded = encoding::encode_cp932_into(text.substr(offset, next - offset), buffer);
      if (!encoded) return std::unexpected(ChannelMembershipError::Encoding);
      width = *encoded;
    }
    if (total + width > limit) break;
    total += width;
    offset = next;
  }
  return offset;
}

TextResult<ChannelTextDelivered> deliver_channel_text(const ChannelContext& context, const LocalChannelText& input,
                                                      bool prevent_shouting) {
  auto decoded = decode_local(input);
  if (!decoded) return std::unexpected(decoded.error());
  if (is_blank(decoded->text) || decoded->text.starts_with('>')) return refused(3);
  const bool leech_identity = context.leech_identity();
  std::optional<FanOut> fan_out;
  std::string shown;
  std::string text = std::move(decoded->text);
  {
    // The members' writers are woken once the lock is released.
    runtime::WakeBatch wakes;
    auto guard = context.registry->lock();
    if (!guard) return failed(ChannelMembershipError::LockPoisoned);
    auto& state = **guard;
    const auto it = state.channels.find(decoded->key);
    if (it == state.channels.end()) return refused(3);
    const ChannelEntry& entry = it->second;
    const ChannelMember* sender = find_member(entry, input.session);
    if (sender == nullptr) return refused(3);
    if (input.silenced) return refused(1);
    shown = session_display_name(entry, input.session, *sender, leech_identity);
    if ((entry.modes & kModeModerated) != 0 && !may_speak_in_moderated(entry, *sender)) return refused(1);
    if (quiet_shouting(text, sender->level, prevent_shouting)) decoded->relay = entry.name + " " + text;
    auto kept = cut_text_to_encoded_limit(text, input.encoding, input.byte_limit);
    if (!kept) return failed(ChannelMembershipError::Encoding);
    text.resize(*kept);
    fan_out.emplace(context, ChannelTextForm::Public, entry.name, shown, text, sender->cloaked);
    for (const auto& member : entry.members) fan_out->deliver(member);
    record_channel_log_entry(context, entry.name, shown, ChannelLogEntry{ChannelLogEntryKind::Message, text});
  }
  fan_out->report(kLocalSkipped, ChannelNotificationKind::ChannelPublic);
  return ChannelTextDelivered{std::move(decoded->channel), std::move(decoded->relay)};
}

TextResult<ChannelTextDelivered> deliver_channel_emote(const ChannelContext& context, const LocalChannelText& input,
                                                       bool prevent_shouting) {
  if (input.silenced) return refused(1);
  auto decoded = decode_local(input);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->text.size() < 3) return refused(3);
  auto kept = cut_text_to_encoded_limit(decoded->text, input.encoding, input.byte_limit);
  if (!kept) return failed(ChannelMembershipError::Encoding);
  std::string text = cut(decoded->text, *kept);
  const bool leech_identity = context.leech_identity();
  std::optional<FanOut> fan_out;
  std::string shown;
  {
    // The members' writers are woken once the lock is released.
    runtime::WakeBatch wakes;
    auto guard = context.registry->lock();
    if (!guard) return failed(ChannelMembershipError::LockPoisoned);
    const auto it = (*guard)->channels.find(decoded->key);
    if (it == (*guard)->channels.end()) return refused(3);
    const ChannelEntry& entry = it->second;
    const ChannelMember* sender = find_member(entry, input.session);
    if (sender == nullptr) return refused(3);
    shown = session_display_name(entry, input.session, *sender, leech_identity);
    if (quiet_shouting(text, sender->level, prevent_shouting)) decoded->relay = entry.name + " " + text;
    fan_out.emplace(context, ChannelTextForm::Emote, entry.name, shown, text, sender->cloaked);
    for (const auto& member : entry.members) fan_out->deliver(member);
    record_channel_log_entry(context, entry.name, shown, ChannelLogEntry{ChannelLogEntryKind::Message, text});
  }
  fan_out->report(kLocalSkipped, ChannelNotificationKind::ChannelEmote);
  return ChannelTextDelivered{std::move(decoded->channel), std::move(decoded->relay)};
}

TextResult<ChannelTextChecked> check_channel_text(const ChannelContext& context, const LocalChannelText& input) {
  auto decoded = decode_local(input);
  if (!decoded) return std::unexpected(decoded.error());
  if (is_blank(decoded->text) || decoded->text.starts_with('>')) return refused(3);
  auto kept = cut_text_to_encoded_limit(decoded->text, input.encoding, input.byte_limit);
  if (!kept) return failed(ChannelMembershipError::Encoding);
  auto guard = context.registry->lock();
  if (!guard) return failed(ChannelMembershipError::LockPoisoned);
  const auto it = (*guard)->channels.find(decoded->key);
  if (it == (*guard)->channels.end()) return refused(3);
  const ChannelEntry& entry = it->second;
  const ChannelMember* sender = find_member(entry, input.session);
  if (sender == nullptr) return refused(3);
  if (input.silenced) return refused(1);
  if ((entry.modes & kModeModerated) != 0 && !may_speak_in_moderated(entry, *sender)) return refused(1);
  return ChannelTextChecked{decoded->key, entry.name, cut(decoded->text, *kept)};
}

TextResult<ChannelTextChecked> check_channel_emote(const ChannelContext& context, const LocalChannelText& input,
                                                   bool rtf_allowed) {
  if (input.silenced) return refused(1);
  auto decoded = decode_local(input);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->text.size() < 3) return refused(3);
  auto kept = cut_text_to_encoded_limit(decoded->text, input.encoding, input.byte_limit);
  if (!kept) return failed(ChannelMembershipError::Encoding);
  auto guard = context.registry->lock();
  if (!guard) return failed(ChannelMembershipError::LockPoisoned);
  const auto it = (*guard)->channels.find(decoded->key);
  if (it == (*guard)->channels.end()) return refused(3);
  const ChannelEntry& entry = it->second;
  if (find_member(entry, input.session) == nullptr) return refused(3);
  if (!is_rtf_free_or_allowed(input.text, input.encoding, rtf_allowed)) return refused(3);
  return ChannelTextChecked{decoded->key, entry.name, cut(decoded->text, *kept)};
}

TextResult<std::monostate> fan_out_linked_channel_text(const ChannelContext& context, const LinkedChannelText& input) {
  if (!input.gate) return refused(3);
  auto channel = decode(input.channel, input.encoding);
  if (!channel || !is_valid_channel_name(*channel)) return refused(3);
  const auto key = fold_channel_key(*channel);
  auto text = decode(input.text, input.encoding);
  if (!text) return refused(2);
  if (input.message_type == 402 || input.message_type == 403) {
    if (is_blank(*text)) return refused(3);
  } else if (input.message_type == 824) {
    if (text->size() < 3 || !is_rtf_free_or_allowed(input.text, input.encoding, input.rtf_allowed)) return refused(3);
  } else {
    return refused(3);
  }
  auto kept = cut_text_to_encoded_limit(*text, input.encoding, input.byte_limit);
  if (!kept) return failed(ChannelMembershipError::Encoding);
  text->resize(*kept);
  const bool leech_identity = context.leech_identity();
  const auto form = input.message_type == 824 ? ChannelTextForm::Emote : ChannelTextForm::Public;
  std::optional<FanOut> fan_out;
  std::string shown;
  {
    // The members' writers are woken once the lock is released.
    runtime::WakeBatch wakes;
    auto guard = context.registry->lock();
    if (!guard) return failed(ChannelMembershipError::LockPoisoned);
    const auto it = (*guard)->channels.find(key);
    if (it == (*guard)->channels.end()) return refused(3);
    ChannelEntry& entry = it->second;
    shown = assign_anonymous_label(entry, input.sender, input.level, leech_identity);
    fan_out.emplace(context, form, entry.name, shown, *text, input.cloaked);
    for (const auto& member : entry.members) fan_out->deliver(member);
    record_channel_log_entry(context, entry.name, input.cloaked ? std::string_view("Operator") : std::string_view(shown),
                             ChannelLogEntry{ChannelLogEntryKind::Message, *text});
  }
  fan_out->report(kLinkSkipped, form == ChannelTextForm::Emote ? ChannelNotificationKind::ChannelEmote
                                                               : ChannelNotificationKind::ChannelPublic);
  return std::monostate{};
}

namespace {

std::string operator_sender_name(const OperatorText& input) {
  std::string name = input.cloaked ? "Cloaked/" + std::string(input.sender) : std::string(input.sender);
  if (!input.old_op_say || input.emote) name = "ops/" + name;
  return name;
}

ChannelTextForm operator_form(const OperatorText& input) {
  return static_cast<ChannelTextForm>((input.old_op_say ? 2 : 0) + (input.emote ? 1 : 0));
}

// Delivers to the channel's operators under the held mutex.
void fan_out_to_operators(std::optional<FanOut>& fan_out, const ChannelContext& context, const ChannelEntry& entry,
                          const OperatorText& input, const std::string& name, const std::string& text) {
  fan_out.emplace(context, operator_form(input), entry.name, name, text, false);
  for (const auto& member : entry.members) {
    if (is_channel_operator(entry, member.nickname, member.level)) fan_out->deliver(member);
  }
}

}  // namespace

TextResult<ChannelTextDelivered> deliver_channel_ops_text(const ChannelContext& context, const OperatorText& input) {
  auto channel = decode(input.channel, input.encoding);
  if (!channel) return refused(3);
  auto relay = decode(input.relay_payload, input.encoding);
  if (!relay) return refused(3);
  if (!is_valid_channel_name(*channel)) return refused(1);
  const auto key = fold_channel_key(*channel);
  const std::string name = operator_sender_name(input);
  std::optional<FanOut> fan_out;
  std::string text;
  {
    auto guard = context.registry->lock();
    if (!guard) return failed(ChannelMembershipError::LockPoisoned);
    const auto it = (*guard)->channels.find(key);
    if (it == (*guard)->channels.end()) return refused(1);
    const ChannelEntry& entry = it->second;
    if (!is_channel_operator(entry, input.sender, input.level)) return refused(2);
    auto decoded_text = decode(input.text, input.encoding);
    if (!decoded_text) return refused(3);
    if (input.emote && !has_cased_character(*decoded_text)) return refused(4);
    text = std::move(*decoded_text);
    fan_out_to_operators(fan_out, context, entry, input, name, text);
  }
  fan_out->report(kLocalSkipped, ChannelNotificationKind::ChannelOperatorEmote);
  return ChannelTextDelivered{std::move(*channel), std::move(*relay)};
}

TextResult<std::monostate> deliver_linked_channel_ops_text(const ChannelContext& context, const OperatorText& input) {
  auto channel = decode(input.channel, input.encoding);
  if (!channel) return refused(3);
  if (!is_valid_channel_name(*channel)) return refused(1);
  const auto key = fold_channel_key(*channel);
  auto text = decode(input.text, input.encoding);
  if (!text) return refused(3);
  if (input.emote && !has_cased_character(*text)) return refused(4);
  const std::string name = operator_sender_name(input);
  std::optional<FanOut> fan_out;
  {
    auto guard = context.registry->lock();
    if (!guard) return failed(ChannelMembershipError::LockPoisoned);
    const auto it = (*guard)->channels.find(key);
    if (it == (*guard)->channels.end()) return refused(1);
    const ChannelEntry& entry = it->second;
    if (!is_channel_operator(entry, input.sender, input.level)) return refused(2);
    fan_out_to_operators(fan_out, context, entry, input, name, *text);
    record_channel_log_entry(context, entry.name, input.cloaked ? std::string_view("Operator") : input.sender,
                             ChannelLogEntry{ChannelLogEntryKind::Message, *text});
  }
  fan_out->report(kLinkSkipped, ChannelNotificationKind::ChannelOperatorEmote);
  return std::monostate{};
}

}  // namespace brellix::channels
